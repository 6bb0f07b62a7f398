// The MessagePack core in one include:
//   decode_error.hpp  DecodeError and the shared text pieces
//   writer.hpp        Writer<Sink>, BufferWriter, CountingWriter, field writers
//   reader.hpp        Reader, read_head, skip_value, refuse
//   held.hpp          Held, HeldArena, read_held_value
//   values.hpp        field value readers, direct and held
//   record.hpp        codecs, field tables, the record engine
//   enums.hpp         enumerations and the three union engines
//   hex.hpp           parse_hex / to_hex for tests and tools
//
// Writing a wire record:
//   1. A plain struct with the fields in declaration order, default-constructible.
//   2. A field table: `inline constexpr FieldOps kXFields[] = { field<&X::a, U16>("a"), ... };`
//      Codecs: U8 U16 U32 U64 I16 I32 Bool Text ByteString U16List FixedByteArray<N>
//      List<C> Record<kDesc> Enum<kEnumDesc> Union<kUnionDesc, writer>; presence
//      with optional_field / omitted_optional_field / defaulted_field<..., fn>.
//   3. `inline constexpr RecordDesc<X> kX{"struct X", kXFields};` (struct variants:
//      "struct variant E::V", RecordForms::map_only when there is no array form).
//   4. Read: read_record(reader, kX) (direct) / read_record(held, kX) (held path).
//      Write: write_record(w, kX, v); size: write_record over a CountingWriter.
//   5. A rule the engine lacks is a codec of your own: a struct with value_type
//      and the static read / read_held / from_bin_byte / write of record.hpp.
//   6. Register it with the probe: reg.add(record_type("X", kX)) in
//      tools/wire-probe/probe_<area>.cpp.
#pragma once

#include "nimbolux/protocol/decode_error.hpp"
#include "nimbolux/protocol/enums.hpp"
#include "nimbolux/protocol/held.hpp"
#include "nimbolux/protocol/hex.hpp"
#include "nimbolux/protocol/reader.hpp"
#include "nimbolux/protocol/record.hpp"
#include "nimbolux/protocol/values.hpp"
#include "nimbolux/protocol/writer.hpp"
