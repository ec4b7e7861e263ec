// SSE session delivery and the users of the shutdown channel: full, closed and oversized sessions
// are dropped, the reaper empties the map at shutdown, the keep-alive stream ends with it.
#include <gtest/gtest.h>

#include <string>

#include "mcp/sse.hpp"
#include "mcp/state.hpp"
#include "mcp/streamable.hpp"
#include "runtime_test_support.hpp"

namespace corvantis::mcp {
namespace {

namespace asio = boost::asio;
using runtime::testing::run_async;
using namespace std::chrono_literals;

// One session as the delivery code sees it: the map that registers the sender, the sender itself,
// and the receiving end a stream would read. The default map is replaced by open_session.
struct Session {
    std::shared_ptr<SessionMap> map = std::make_shared<SessionMap>();
    SessionSender sender;
    runtime::Receiver<std::string> events;
};

// Builds a channel of kSessionChannelCapacity with a byte counter at zero and registers the sender
// under `id`. try_write().value() expects the map's lock to be free, which holds since nothing
// else has the map yet.
Session open_session(const std::string& id) {
    auto [tx, rx] = runtime::make_channel<std::string>(kSessionChannelCapacity);
    Session session{std::make_shared<SessionMap>(),
                    SessionSender{std::move(tx), std::make_shared<std::atomic<std::size_t>>(0)},
                    std::move(rx)};
    session.map->try_write().value()->insert_or_assign(id, session.sender);
    return session;
}

// Arguments named first: g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
asio::awaitable<void> deliver(Session& session, std::string id, std::string event) {
    // Copies go to the call, so the test's own sender and map stay usable for the checks that
    // follow.
    SessionSender sender = session.sender;
    std::shared_ptr<SessionMap> map = session.map;
    co_await deliver_to_session(std::move(sender), std::move(map), std::move(id), std::move(event));
}

// try_read().value() expects no writer to hold the map when it is checked.
bool holds(SessionMap& map, const std::string& id) {
    return map.try_read().value()->contains(id);
}

TEST(McpSessions, DeliveryDropsSessionsThatAreFullClosedOrTooLarge) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        const std::string a = "a", b = "b", c = "c";
        Session full = open_session(a);
        // Exactly 64 deliveries fit the channel, so the session is still registered after them.
        for (int i = 0; i < 64; ++i) {
            std::string event = data_event(std::to_string(i));
            co_await deliver(full, a, std::move(event));
        }
        EXPECT_TRUE(holds(*full.map, "a"));
        EXPECT_EQ(full.events.size(), 64u);
        std::string last = data_event("65th");
        // The 65th event finds the channel full. The session leaves the map, but the 64 events
        // already queued stay readable, starting with the first.
        co_await deliver(full, a, std::move(last));
        EXPECT_FALSE(holds(*full.map, "a"));
        EXPECT_EQ(full.events.size(), 64u);  // what was queued is still delivered
        EXPECT_EQ(*full.events.try_receive(), "data: 0\n\n");

        Session closed = open_session(b);
        // Dropping the only receiver closes the channel, so the next delivery fails and removes
        // "b".
        closed.events.reset();
        std::string x = data_event("x");
        co_await deliver(closed, b, std::move(x));
        EXPECT_FALSE(holds(*closed.map, "b"));

        Session large = open_session(c);
        // This leaves 8 bytes of the session's byte budget free. The next event, "data: 1234\n\n",
        // is 6 + 4 + 2 = 12 bytes, which exceeds them, so that session is dropped.
        std::string big(kSessionQueueBytes - 8, 'x');
        co_await deliver(large, c, std::move(big));
        EXPECT_TRUE(holds(*large.map, "c"));
        std::string small = data_event("1234");  // 12 bytes: too many
        co_await deliver(large, c, std::move(small));
        EXPECT_FALSE(holds(*large.map, "c"));
        // The refused event adds nothing to the counter.
        EXPECT_EQ(large.sender.queued_bytes->load(), kSessionQueueBytes - 8);
    });
}

TEST(McpSessions, ReaperEmptiesTheMapOnlyWhenShutdownTurnsTrue) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Session session = open_session("a");
        auto [tx, rx] = runtime::make_watch(false);
        auto reaper = runtime::spawn(ex, clear_sessions_on_shutdown(session.map, rx));
        // The pause gives the reaper a chance to run while the watch is still false, and the entry
        // must survive it.
        co_await runtime::testing::sleep_for(10ms);
        EXPECT_TRUE(holds(*session.map, "a"));
        tx.send(true);
        EXPECT_TRUE(co_await reaper.join());
        EXPECT_FALSE(holds(*session.map, "a"));
        // Once the reaper has dropped the map's copy, this is the last sender. Resetting it ends
        // the channel, so receive yields nothing instead of waiting.
        session.sender.events.reset();
        EXPECT_FALSE(co_await session.events.receive());  // the stream's channel has ended

        // Every sender gone first: the map is left alone.
        Session kept = open_session("b");
        auto [tx2, rx2] = runtime::make_watch(false);
        auto idle = runtime::spawn(ex, clear_sessions_on_shutdown(kept.map, rx2));
        // Dropping the watch's only sender ends the reaper without a true value. It still joins
        // with true, and the map is left as it was.
        tx2.reset();
        EXPECT_TRUE(co_await idle.join());
        EXPECT_TRUE(holds(*kept.map, "b"));
    });
}

TEST(McpSessions, KeepAliveStreamEndsWithShutdown) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = runtime::make_watch(false);
        auto stream = shutdown_event_stream(rx, 20ms);
        // The watch is still false, so the stream's first item is the keep-alive comment.
        auto first = co_await stream->next();
        EXPECT_EQ(first.value_or("end"), ": corvantis-keepalive\n\n");
        tx.send(true);
        auto after = co_await stream->next();
        EXPECT_FALSE(after);

        // A state attached to a channel that is already true ends its streams at once.
        McpState state = new_mcp_state(nullptr, false);
        EXPECT_FALSE(state.shutdown_rx.borrow());
        // `tx` already carries true from the earlier send. The attached stream ends on its first
        // next() instead of waiting out the 10 s interval.
        state = attach_shutdown(std::move(state), tx);
        auto attached = shutdown_event_stream(state.shutdown_rx, 10s);
        auto late = co_await attached->next();
        EXPECT_FALSE(late);

        // Every sender gone ends the stream too.
        auto [tx2, rx2] = runtime::make_watch(false);
        auto orphan = shutdown_event_stream(rx2, 10s);
        tx2.reset();
        auto end = co_await orphan->next();
        EXPECT_FALSE(end);
        co_await mcp_shutdown_signal(rx2);  // completes as well
    });
}

TEST(McpSessions, SessionIdsAndEvents) {
    std::array<unsigned char, 16> bytes{};
    // Each byte becomes two lower-case hex digits, zero-padded, so 16 bytes give 32 characters.
    for (unsigned char i = 0; i < 16; ++i) bytes[i] = i;
    EXPECT_EQ(session_id_text(bytes), "000102030405060708090a0b0c0d0e0f");
    bytes.fill(0xAB);
    EXPECT_EQ(session_id_text(bytes), "abababababababababababababababab");
    EXPECT_EQ(endpoint_event("00ff"), "event: endpoint\ndata: /mcp/message/00ff\n\n");
    const auto unavailable = service_unavailable_response(5);
    EXPECT_EQ(unavailable.status, 503u);
    EXPECT_EQ(unavailable.body, "Service Unavailable");
    EXPECT_EQ(unavailable.headers.find("retry-after"), "5");
    // A zero retry time leaves the retry-after header out entirely.
    EXPECT_FALSE(service_unavailable_response(0).headers.find("retry-after"));
}

}  // namespace
}  // namespace corvantis::mcp
