// Toy records and unions that exercise every rule of the engine the way the
// wire records will use it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbolux/protocol/codec.hpp"
#include "nimbolux/protocol/hex.hpp"

namespace nimbolux::protocol::toy {

// A record like ShellDescriptor: required fields, a trailing optional.
struct Shell {
  std::string shell_id;
  std::uint16_t cols = 0;
  bool exited = false;
  std::optional<std::int32_t> exit_code;
  bool operator==(const Shell&) const = default;
};
// The entries run in the order of the struct's members. optional_field here and
// omitted_optional_field in kEntryFields are two ways to describe a std::optional member, which is
// why Shell and Entry both exist.
inline constexpr FieldOps kShellFields[] = {
    field<&Shell::shell_id, Text>("shell_id"),
    field<&Shell::cols, U16>("cols"),
    field<&Shell::exited, Bool>("exited"),
    optional_field<&Shell::exit_code, I32>("exit_code"),
};
// The string is the wording that follows "expected" when the input has the wrong type, in the
// style of "expected struct WorkspaceEventEnvelope" in the event tests.
inline constexpr RecordDesc<Shell> kShell{"struct Shell", kShellFields};

// A record like DirectoryEntry: a trailing field omitted when absent.
struct Entry {
  std::string name;
  std::optional<std::uint64_t> modified;
  bool operator==(const Entry&) const = default;
};
inline constexpr FieldOps kEntryFields[] = {
    field<&Entry::name, Text>("name"),
    omitted_optional_field<&Entry::modified, U64>("modified"),
};
// Has to stand before kPageFields, which takes it as a template argument in List<Record<kEntry>>
// and so needs a constant.
inline constexpr RecordDesc<Entry> kEntry{"struct Entry", kEntryFields};

// A record like InputAckV2: a defaulted text.
inline std::string legacy() { return "legacy"; }
struct Ack {
  std::uint64_t seq = 0;
  // Empty in a default constructed Ack. The text "legacy" comes from the function given to
  // defaulted_field, so a decoded record and a fresh one can differ here.
  std::string stream;
  bool operator==(const Ack&) const = default;
};
inline constexpr FieldOps kAckFields[] = {
    field<&Ack::seq, U64>("seq"),
    defaulted_field<&Ack::stream, Text, legacy>("stream"),
};
inline constexpr RecordDesc<Ack> kAck{"struct Ack", kAckFields};

// A record with a byte string and nested lists of records.
struct Page {
  std::vector<std::uint8_t> bytes;
  std::vector<Entry> entries;
  std::vector<std::uint16_t> versions;
  bool operator==(const Page&) const = default;
};
inline constexpr FieldOps kPageFields[] = {
    field<&Page::bytes, ByteString>("bytes"),
    field<&Page::entries, List<Record<kEntry>>>("entries"),
    field<&Page::versions, U16List>("versions"),
};
inline constexpr RecordDesc<Page> kPage{"struct Page", kPageFields};

// A plain enumeration.
enum class Mode { soft, mixed, hard };
// Position is the link between name and enumerator: soft is 0, mixed 1, hard 2. A new enumerator
// needs its name at the same place, or the names after it shift by one.
inline constexpr std::string_view kModeNames[] = {"soft", "mixed", "hard"};
inline constexpr EnumDesc<Mode> kMode{"Mode", kModeNames};
enum class Side { cli, app };
inline constexpr std::string_view kSideNames[] = {"cli", "app"};
inline constexpr EnumDesc<Side> kSide{"Side", kSideNames};

struct Reset {
  Mode mode = Mode::soft;
  bool operator==(const Reset&) const = default;
};
inline constexpr FieldOps kResetFields[] = {field<&Reset::mode, Enum<kMode>>("mode")};
inline constexpr RecordDesc<Reset> kReset{"struct Reset", kResetFields};

// An externally tagged union like TerminalColor.
struct ColorDefault {
  // With no members, two values compare equal, so comparing two Color variants that hold it comes
  // down to the variant index.
  bool operator==(const ColorDefault&) const = default;
};
struct ColorRgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const ColorRgb&) const = default;
};
inline constexpr FieldOps kColorRgbFields[] = {
    field<&ColorRgb::r, U8>("r"), field<&ColorRgb::g, U8>("g"), field<&ColorRgb::b, U8>("b")};
inline constexpr RecordDesc<ColorRgb> kColorRgb{"struct variant Color::Rgb", kColorRgbFields};
using Color = std::variant<ColorDefault, std::uint16_t, ColorRgb>;
// Keep the entries in the order of the alternatives of Color: 0 default, 1 indexed, 2 rgb. The
// round trip tests look up a wire name in such a table by the variant's index().
inline constexpr VariantOps kColorVariants[] = {
    unit_variant<Color, ColorDefault>("default", "Default"),
    newtype_variant<Color, U16>("indexed", "Indexed"),
    struct_variant<Color, kColorRgb>("rgb", "Rgb"),
};
// The strings after the variant table set the tagging: none here, one key ("kind") for kTarget,
// two keys ("op" and "args") for kRequest.
inline constexpr UnionDesc<Color> kColor{"Color", "enum Color", kColorVariants};

// An adjacently tagged union like WorkspaceRequest ("op"/"args").
struct OpCapabilities {
  bool operator==(const OpCapabilities&) const = default;
};
struct OpClose {
  std::string shell_id;
  bool operator==(const OpClose&) const = default;
};
inline constexpr FieldOps kOpCloseFields[] = {field<&OpClose::shell_id, Text>("shell_id")};
// map_only rules out the positional array form for this body; kTargetPath below leaves the forms
// at their default.
inline constexpr RecordDesc<OpClose> kOpClose{"struct variant Request::ShellClose", kOpCloseFields,
                                              RecordForms::map_only};
using Request = std::variant<OpCapabilities, OpClose>;
inline constexpr VariantOps kRequestVariants[] = {
    unit_variant<Request, OpCapabilities>("capabilities", "Capabilities"),
    struct_variant<Request, kOpClose>("shell_close", "ShellClose"),
};
inline constexpr UnionDesc<Request> kRequest{"Request", "adjacently tagged enum Request", kRequestVariants, "op",
                                             "args"};

// An internally tagged union like GitDiffTarget ("kind").
struct TargetWorking {
  bool operator==(const TargetWorking&) const = default;
};
struct TargetPath {
  std::string path;
  bool staged = false;
  bool operator==(const TargetPath&) const = default;
};
// With internal tagging the tag shares one map with these fields, so no field here may be called
// "kind".
inline constexpr FieldOps kTargetPathFields[] = {field<&TargetPath::path, Text>("path"),
                                                 field<&TargetPath::staged, Bool>("staged")};
inline constexpr RecordDesc<TargetPath> kTargetPath{"struct variant Target::Path", kTargetPathFields};
using Target = std::variant<TargetWorking, TargetPath>;
inline constexpr VariantOps kTargetVariants[] = {
    unit_variant<Target, TargetWorking>("working_tree", "WorkingTree"),
    struct_variant<Target, kTargetPath>("path", "Path"),
};
inline constexpr UnionDesc<Target> kTarget{"Target", "internally tagged enum Target", kTargetVariants, "kind"};

// Precondition: s is well-formed hex, as the parse result is dereferenced directly.
inline std::vector<std::uint8_t> hex(std::string_view s) { return *parse_hex(s); }

}  // namespace nimbolux::protocol::toy
