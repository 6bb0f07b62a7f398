#include "nimbolux/desktop/event_queue.hpp"

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbolux::desktop {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<std::uint8_t> bytes) { return bytes; }
Json output_event(const std::string& id, const std::vector<std::uint8_t>& bytes) { return output_payload(id, bytes); }

struct Taken {
  std::vector<std::pair<std::string, Json>> events;
  std::size_t output_bytes = 0;
};

Taken parse_batch(const std::string& text) {
  Taken t;
  for (const auto& e : Json::parse(text)) {
    t.events.emplace_back(e.at(0).get<std::string>(), e.at(1));
    if (e.at(0) == kEventOutput) t.output_bytes += e.at(1).at("data").size();
  }
  return t;
}

// Two sessions print from their own threads, each ending with its status; the page takes batches.
// Every byte arrives once and in order, each session's status after all its output, no batch holds
// more output than its bound, and a session's output following its own output is joined.
TEST(EventQueue, DeliversEveryByteInOrderInBoundedBatches) {
  const EventQueueLimits limits{1000, 4096};
  EventQueue queue(limits);
  const std::vector<std::string> ids = {"s1", "s2"};
  std::map<std::string, std::vector<std::uint8_t>> sent;
  std::vector<std::thread> producers;
  std::atomic<std::size_t> finished = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::string id = ids[k];
    // Pieces of 1 to 3,000 bytes, 200 KB in all; the bytes count up so an order fault shows.
    std::vector<std::vector<std::uint8_t>> pieces;
    std::uint32_t seed = 7 + static_cast<std::uint32_t>(k);
    std::uint8_t next = 0;
    for (std::size_t total = 0; total < 200000;) {
      seed = seed * 1103515245u + 12345u;
      std::vector<std::uint8_t> piece(1 + (seed >> 8) % 3000);
      for (auto& b : piece) b = next++;
      total += piece.size();
      sent[id].insert(sent[id].end(), piece.begin(), piece.end());
      pieces.push_back(std::move(piece));
    }
    producers.emplace_back([&queue, &finished, id, pieces = std::move(pieces)] {
      for (const auto& p : pieces) queue.push_output(id, p);
      queue.push(kEventStatus, Json{{"id", id}, {"state", "exited"}, {"code", 0}});
      ++finished;
    });
  }
  std::map<std::string, std::vector<std::uint8_t>> got;
  std::map<std::string, bool> ended;
  std::size_t batches = 0;
  while (ended.size() < ids.size()) {
    const bool all_pushed = finished == ids.size();
    const std::string text = queue.take();
    if (text.empty()) {
      if (all_pushed) break;  // a status went missing
      std::this_thread::yield();
      continue;
    }
    ++batches;
    const Taken batch = parse_batch(text);
    EXPECT_LE(batch.output_bytes, limits.batch_bytes) << "batch " << batches;
    std::string previous_output;
    for (const auto& [name, payload] : batch.events) {
      const std::string id = payload.at("id").get<std::string>();
      EXPECT_FALSE(ended.contains(id)) << "an event of " << id << " after its status";
      if (name == kEventStatus) {
        ended[id] = true;
        EXPECT_EQ(payload.at("state"), "exited");
        previous_output.clear();
        continue;
      }
      EXPECT_EQ(name, kEventOutput);
      EXPECT_NE(id, previous_output) << "output of one session not joined within a batch";
      previous_output = id;
      for (const auto& b : payload.at("data")) got[id].push_back(b.get<std::uint8_t>());
    }
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(ended.size(), ids.size()) << "a status went missing";
  for (const auto& id : ids) EXPECT_TRUE(got[id] == sent[id]) << id << ": " << got[id].size() << " of " << sent[id].size() << " bytes, or out of order";
  EXPECT_TRUE(queue.empty());
  // Bounded batches of joined output: about one per 1,000 bytes, far fewer than the ~270 pieces.
  EXPECT_GE(batches, 400u);
}

// A session whose queued output is at its bound waits until the page has taken some; quitting
// releases it, and nothing queued afterwards reaches the page.
TEST(EventQueue, OutputWaitsAtItsBoundUntilTakenOrClosed) {
  EventQueue queue(EventQueueLimits{100, 100});
  EXPECT_TRUE(queue.push_output("s1", std::vector<std::uint8_t>(100, 'a')));
  std::atomic<int> pushed = 0;
  std::thread producer([&] {
    queue.push_output("s1", std::vector<std::uint8_t>(10, 'b'));
    pushed = 1;
    queue.push_output("s1", std::vector<std::uint8_t>(100, 'c'));
    queue.push_output("s1", std::vector<std::uint8_t>(10, 'd'));
    pushed = 2;
  });
  // Another session and other events do not wait behind it.
  EXPECT_FALSE(queue.push_output("s2", bytes_of({1, 2})));
  EXPECT_FALSE(queue.push(kEventPairing, Json{{"id", "s1"}, {"url", "u"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pushed.load(), 0) << "a push past the bound returned before anything was taken";
  const Taken first = parse_batch(queue.take());
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.output_bytes, 100u);
  while (pushed.load() < 1) std::this_thread::yield();
  queue.close();
  producer.join();
  EXPECT_EQ(pushed.load(), 2);
  EXPECT_EQ(queue.take(), "");
  EXPECT_FALSE(queue.push(kEventStatus, Json{{"id", "s1"}, {"state", "exited"}}));
  EXPECT_EQ(queue.take(), "");
}

// Only the output sessions hand over as bytes is joined and cut, into the payload the page has
// always taken; every other event, an output event among them, passes as it came.
TEST(EventQueue, PassesOtherEventsAsTheyCame) {
  EventQueue queue(EventQueueLimits{4, 1000});
  const Json extra{{"id", "s1"}, {"data", Json::array({1, 2, 3})}, {"more", true}};
  const Json not_bytes{{"id", "s1"}, {"data", Json::array({1, 300})}};
  queue.push_output("s1", bytes_of({1, 2, 3}));
  queue.push(kEventOutput, extra);
  queue.push(kEventOutput, not_bytes);
  queue.push_output("s1", bytes_of({4, 5, 6}));
  queue.push_output("s1", bytes_of({7}));
  queue.push("updater://progress", Json{{"downloaded", 5}});
  std::vector<std::pair<std::string, Json>> all;
  for (std::string text; !(text = queue.take()).empty();)
    for (auto& e : parse_batch(text).events) all.push_back(e);
  const std::vector<std::pair<std::string, Json>> want = {
      {std::string(kEventOutput), output_event("s1", {1, 2, 3})},
      {std::string(kEventOutput), extra},
      {std::string(kEventOutput), not_bytes},
      {std::string(kEventOutput), output_event("s1", {4, 5, 6, 7})},
      {"updater://progress", Json{{"downloaded", 5}}},
  };
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[i].first, want[i].first) << i;
    EXPECT_EQ(all[i].second.dump(), want[i].second.dump()) << i;
  }
}

}  // namespace
}  // namespace nimbolux::desktop
