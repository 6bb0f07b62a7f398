// Reading the inner message. Its writer and its counter are units of their
// own (plain_msg_write.cpp, plain_msg_len.cpp): each instantiates every kind's codec, and apart
// they compile side by side.
#include "nimbolux/protocol/plain_msg.hpp"

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

// code goes through optional_field, so an exit that carries no code can still be represented.
constinit const FieldOps kPlainMsgProcessExitFields[] = {
    optional_field<&PlainMsgProcessExit::code, I32>("code"),
};
constinit const RecordDesc<PlainMsgProcessExit> kPlainMsgProcessExit{"struct variant PlainMsg::ProcessExit",
                                                                      kPlainMsgProcessExitFields};

}  // namespace nimbolux::protocol

namespace nimbolux::protocol {

namespace {

using M = PlainMsg;
// One entry per message kind, pairing its wire name with the codec for its body. The order
// matters: wire_name uses the index of the held alternative to look up kPlainMsgNames, so a new
// kind has to take the same position in the message's alternatives, in the names and here. The
// record tables named here are shared with other messages, so changing one changes the layout
// everywhere it is used.
inline constexpr VariantOps kPlainMsgVariants[] = {
    newtype_variant<M, Record<kHelloV2>>("hello_v2", "HelloV2"),
    newtype_variant<M, Record<kHelloAckV2>>("hello_ack_v2", "HelloAckV2"),
    newtype_variant<M, Record<kProtocolRejectV2>>("protocol_reject_v2", "ProtocolRejectV2"),
    newtype_variant<M, Record<kResumeV2>>("resume_v2", "ResumeV2"),
    newtype_variant<M, Record<kResumeAcceptedV2>>("resume_accepted_v2", "ResumeAcceptedV2"),
    struct_variant<M, kPlainMsgProcessExit>("process_exit", "ProcessExit"),
    newtype_variant<M, Record<kTerminalSnapshotV2>>("terminal_snapshot_v2", "TerminalSnapshotV2"),
    newtype_variant<M, Record<kTerminalPatchV2>>("terminal_patch_v2", "TerminalPatchV2"),
    newtype_variant<M, Record<kRenderAckV2>>("render_ack_v2", "RenderAckV2"),
    newtype_variant<M, Record<kRequestSnapshotV2>>("request_snapshot_v2", "RequestSnapshotV2"),
    newtype_variant<M, Record<kRequestTranscriptV2>>("request_transcript_v2", "RequestTranscriptV2"),
    newtype_variant<M, Record<kTranscriptChunkV2>>("transcript_chunk_v2", "TranscriptChunkV2"),
    newtype_variant<M, Record<kInputEventV2>>("input_event_v2", "InputEventV2"),
    newtype_variant<M, Record<kInputAckV2>>("input_ack_v2", "InputAckV2"),
    newtype_variant<M, Record<kResizeEventV2>>("resize_event_v2", "ResizeEventV2"),
    newtype_variant<M, Record<kResizeAckV2>>("resize_ack_v2", "ResizeAckV2"),
    newtype_variant<M, Record<kTerminalStreamV2>>("terminal_stream_v2", "TerminalStreamV2"),
    unit_variant<M, PlainMsgHeartbeat>("heartbeat", "Heartbeat"),
    newtype_variant<M, Record<kCliStatus>>("cli_status", "CliStatus"),
    newtype_variant<M, Record<kCliMetadata>>("cli_metadata", "CliMetadata"),
    newtype_variant<M, Record<kWorkspaceRequestEnvelope>>("workspace_request", "WorkspaceRequest"),
    newtype_variant<M, Record<kWorkspaceResponseEnvelope>>("workspace_response", "WorkspaceResponse"),
    newtype_variant<M, Record<kWorkspaceEventEnvelope>>("workspace_event", "WorkspaceEvent"),
};
// Catches a kind added to one list and not the other. It compares lengths only, so two swapped
// entries would still compile.
static_assert(std::size(kPlainMsgVariants) == std::size(kPlainMsgNames));
inline constexpr UnionDesc<PlainMsg> kPlainMsg{"PlainMsg", "enum PlainMsg", kPlainMsgVariants};

}  // namespace

std::string_view PlainMsg::wire_name() const { return kPlainMsgNames[value.index()]; }

// Reads the variant name and then the body it selects. The call passes WrapperDepth::uncounted
// explicitly, while the unions in terminal_records.cpp leave that argument out.
Decoded<PlainMsg> decode_plain_msg(Bytes bytes) {
  Reader r(bytes);
  return read_externally_tagged(r, kPlainMsg, WrapperDepth::uncounted);
}

}  // namespace nimbolux::protocol
