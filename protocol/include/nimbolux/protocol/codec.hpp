// The MessagePack core in one include:
//   decode_error.hpp  DecodeError and the shared text pieces
//   writer.hpp        Writer<Sink>, BufferWriter, CountingWriter, field writers
//   reader.hpp        Reader, read_head, skip_value, refuse
//   held.hpp          Held, HeldArena, read_held_value
//   values.hpp        field value readers, direct and held
//   record.hpp        codecs, field tables, the record engine
//   enums.hpp         enumerations and the three union engines
#pragma once

#include "nimbolux/protocol/decode_error.hpp"
#include "nimbolux/protocol/enums.hpp"
#include "nimbolux/protocol/held.hpp"
#include "nimbolux/protocol/reader.hpp"
#include "nimbolux/protocol/record.hpp"
#include "nimbolux/protocol/values.hpp"
#include "nimbolux/protocol/writer.hpp"
