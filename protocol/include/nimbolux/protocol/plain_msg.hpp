// The end-to-end message between the relay child and the phone: one of 23
// kinds, sealed into the ciphertext of a data frame.
//
//   std::vector<std::uint8_t> bytes = encode_plain_msg(PlainMsg{InputEventV2{"legacy", 1, {0x41}}});
//   Decoded<PlainMsg> m = decode_plain_msg(bytes);
//   plain_msg_encoded_len(*m) == bytes.size();
//
// `heartbeat` is the bare name; every other kind is {kind name: body}. The
// bodies are the terminal and workspace records' own writers and readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nimbolux/protocol/codec.hpp"
#include "nimbolux/protocol/terminal_records.hpp"
#include "nimbolux/protocol/workspace_event.hpp"
#include "nimbolux/protocol/workspace_request.hpp"
#include "nimbolux/protocol/workspace_response.hpp"

namespace nimbolux::protocol {

// The struct kind `process_exit`: {"code": i32 or nil}.
struct PlainMsgProcessExit {
  std::optional<std::int32_t> code;
  bool operator==(const PlainMsgProcessExit&) const = default;
};
// The unit kind `heartbeat`.
struct PlainMsgHeartbeat {
  bool operator==(const PlainMsgHeartbeat&) const = default;
};

struct PlainMsg {
  using ProcessExit = PlainMsgProcessExit;
  using Heartbeat = PlainMsgHeartbeat;
  // In kind-index order (0 hello_v2 .. 22 workspace_event).
  using Value = std::variant<HelloV2, HelloAckV2, ProtocolRejectV2, ResumeV2, ResumeAcceptedV2, ProcessExit,
                             TerminalSnapshotV2, TerminalPatchV2, RenderAckV2, RequestSnapshotV2, RequestTranscriptV2,
                             TranscriptChunkV2, InputEventV2, InputAckV2, ResizeEventV2, ResizeAckV2, TerminalStreamV2,
                             Heartbeat, CliStatus, CliMetadata, WorkspaceRequestEnvelope, WorkspaceResponseEnvelope,
                             WorkspaceEventEnvelope>;

  Value value;

  PlainMsg() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, PlainMsg> && std::is_constructible_v<Value, T &&>)
  PlainMsg(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const PlainMsg&) const = default;

  std::string_view wire_name() const;

  template <class S> static void serialize(Writer<S>& w, const PlainMsg& m);
};

// The 23 kind names, in kind-index order.
inline constexpr std::string_view kPlainMsgNames[] = {
    "hello_v2",          "hello_ack_v2",         "protocol_reject_v2",  "resume_v2",
    "resume_accepted_v2", "process_exit",        "terminal_snapshot_v2", "terminal_patch_v2",
    "render_ack_v2",     "request_snapshot_v2",  "request_transcript_v2", "transcript_chunk_v2",
    "input_event_v2",    "input_ack_v2",         "resize_event_v2",     "resize_ack_v2",
    "terminal_stream_v2", "heartbeat",           "cli_status",          "cli_metadata",
    "workspace_request", "workspace_response",   "workspace_event",
};
static_assert(std::size(kPlainMsgNames) == std::variant_size_v<PlainMsg::Value>);

extern const RecordDesc<PlainMsgProcessExit> kPlainMsgProcessExit;

namespace plain_msg_detail {
template <class T, class S>
concept WritesUnderKindName = requires(Writer<S>& w, const T& v) { T::serialize_newtype_variant(w, "", v); };
template <class T, class S>
concept WritesBody = requires(Writer<S>& w, const T& v) { T::serialize(w, v); };
}  // namespace plain_msg_detail

template <class S>
void PlainMsg::serialize(Writer<S>& w, const PlainMsg& m) {
  const std::string_view name = kPlainMsgNames[m.value.index()];
  std::visit(
      [&](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Heartbeat>) {
          serialize_unit_variant(w, name);
        } else if constexpr (plain_msg_detail::WritesUnderKindName<T, S>) {
          T::serialize_newtype_variant(w, name, v);
        } else {
          begin_newtype_variant(w, name);
          if constexpr (std::is_same_v<T, ProcessExit>) write_record(w, kPlainMsgProcessExit, v);
          else if constexpr (std::is_same_v<T, WorkspaceRequestEnvelope>) write_workspace_request_envelope(w, v);
          else if constexpr (std::is_same_v<T, WorkspaceResponseEnvelope>) write_workspace_response_envelope(w, v);
          else if constexpr (std::is_same_v<T, WorkspaceEventEnvelope>) write_workspace_event_envelope(w, v);
          else {
            static_assert(plain_msg_detail::WritesBody<T, S>, "every body has a writer");
            T::serialize(w, v);
          }
        }
      },
      m.value);
}

// The message's bytes; writing into memory cannot fail.
std::vector<std::uint8_t> encode_plain_msg(const PlainMsg& m);
// The same bytes, written into room made once for `encoded_len` (plain_msg_encoded_len(m)):
// a message of megabytes is written without its buffer growing and being copied under it.
std::vector<std::uint8_t> encode_plain_msg(const PlainMsg& m, std::uint64_t encoded_len);

// One message from the start of the bytes (the decrypted, unframed
// payload); bytes after it are ignored. The outer wrapper takes no nesting
// level, so 1023 maps and arrays may be open inside the body.
Decoded<PlainMsg> decode_plain_msg(Bytes bytes);

// Exactly encode_plain_msg(m).size(), counted without writing.
std::uint64_t plain_msg_encoded_len(const PlainMsg& m);

}  // namespace nimbolux::protocol
