// The records of the terminal stream, by their wire names. Every one has a
// size: its counter over the decoded value (the body, without the frame
// codec's kind wrapper).
#include "nimbolux/protocol/terminal_records.hpp"
#include "registry.hpp"

namespace nimbolux::wire_probe {

namespace {

using namespace protocol;

// T's own reader and body writer; held reading through Codec.
template <class T, FieldCodec Codec>
ProbeType terminal_type(std::string name) {
  // The direct path uses T's own reader while the held path goes through Codec, so the two must
  // accept T under the same rules for decode to agree with and without --held.
  return make_type<T>(
      std::move(name), [](Reader& r) { return T::deserialize(r); }, [](const Held& h) { return Codec::read_held(h); },
      [](auto& w, const T& v) {
        // Chosen at compile time for each T: a type that offers serialize_element for this writer
        // is written with it, any other with serialize. The writer stays generic because make_type
        // calls this lambda with a BufferWriter for decode and a CountingWriter for size.
        if constexpr (requires { T::serialize_element(w, v); }) T::serialize_element(w, v);
        else T::serialize(w, v);
      });
}

// Takes the descriptor itself as a template argument, so it must be an object with static storage.
// decltype(Desc) is a const reference, and remove_cvref_t strips that before value_type can be
// named.
template <const auto& Desc>
ProbeType record(std::string name) {
  using T = typename std::remove_cvref_t<decltype(Desc)>::value_type;
  return terminal_type<T, Record<Desc>>(std::move(name));
}

}  // namespace

// Each name has to be new to the registry, including those added by the other areas, since
// Registry::add aborts on a repeat.
void add_terminal_types(Registry& reg) {
  reg.add(record<kHelloV2>("HelloV2"));
  reg.add(record<kHelloAckV2>("HelloAckV2"));
  reg.add(record<kProtocolRejectV2>("ProtocolRejectV2"));
  reg.add(terminal_type<TerminalColor, ColorCodec>("TerminalColor"));
  reg.add(record<kCellAttr>("CellAttr"));
  reg.add(record<kTerminalCell>("TerminalCell"));
  reg.add(record<kCellRun>("CellRun"));
  reg.add(record<kTerminalRow>("TerminalRow"));
  reg.add(record<kCursorState>("CursorState"));
  // Goes through record_type, so the descriptor drives reading and writing here in place of the
  // type's own deserialize and serialize.
  reg.add(record_type("TerminalModes", kTerminalModes));
  reg.add(record<kPaletteState>("PaletteState"));
  reg.add(record<kTerminalSnapshotV2>("TerminalSnapshotV2"));
  reg.add(record<kTerminalPatchV2>("TerminalPatchV2"));
  reg.add(terminal_type<PatchOp, PatchOpCodec>("PatchOp"));
  reg.add(record<kInputEventV2>("InputEventV2"));
  reg.add(record<kInputAckV2>("InputAckV2"));
  reg.add(record<kResizeEventV2>("ResizeEventV2"));
  reg.add(record<kResizeAckV2>("ResizeAckV2"));
  reg.add(record<kTerminalTranscriptEntryV2>("TerminalTranscriptEntryV2"));
  reg.add(record<kRequestTranscriptV2>("RequestTranscriptV2"));
  reg.add(record<kTranscriptChunkV2>("TranscriptChunkV2"));
  reg.add(record<kResumeV2>("ResumeV2"));
  reg.add(record<kResumeAcceptedV2>("ResumeAcceptedV2"));
  reg.add(record<kRenderAckV2>("RenderAckV2"));
  reg.add(record<kRequestSnapshotV2>("RequestSnapshotV2"));
  reg.add(record<kTerminalStreamV2>("TerminalStreamV2"));
  reg.add(terminal_type<TerminalStreamMessageV2, StreamMessageCodec>("TerminalStreamMessageV2"));
  reg.add(record<kCliStatus>("CliStatus"));
  reg.add(record<kCliMetadata>("CliMetadata"));
}

}  // namespace nimbolux::wire_probe
