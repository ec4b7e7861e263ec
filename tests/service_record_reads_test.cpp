// The keyed reads against stand-in dispatchers: how each classifies every kind of reply, and how a
// snapshot judges its two halves (both always asked; busy wins over failed, status busy first).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "service/record_reads.hpp"
#include "service/results.hpp"
#include "service_test_support.hpp"

namespace corvantis::service {
namespace {

using namespace testing;
using runtime::testing::run_async;
namespace response = storage::response;

// Answers each request by its kind; no answer drops the reply, which the caller sees as closed.
template <models::StatsRecord T>
using Script = std::function<std::optional<storage::StorageResponse<T>>(const storage::StorageRequest<T>&)>;

// Serves requests until receive yields nothing, which ends the task. Each answer goes back on the
// reply channel carried by its own message, so answers cannot cross between requests.
template <models::StatsRecord T>
asio::awaitable<void> answer_by_request(runtime::Receiver<storage::DispatcherMessage<T>> requests,
                                        Script<T> script) {
    while (auto message = co_await requests.receive()) {
        if (auto answer = script(message->request)) message->reply.send(std::move(*answer));
    }
}

// The request channel holds up to 4 messages; the handle owns both the sender and the spawned
// answering task.
template <models::StatsRecord T>
storage::DispatcherHandle<T> scripted_by_request(const asio::any_io_executor& ex, Script<T> script) {
    auto [sender, receiver] = runtime::make_channel<storage::DispatcherMessage<T>>(4);
    auto task = runtime::spawn(ex, answer_by_request<T>(std::move(receiver), std::move(script)));
    return storage::DispatcherHandle<T>(std::move(sender), std::move(task));
}

// Ring metadata shared by every scripted reply that carries metadata, so each such reply describes
// a live, non-empty ring.
const BufferMetadata kRing{8, 3, 10, 8, 103, 110};

// An Ok reply holding one record, sequence 10, with count 1.
std::optional<storage::StorageResponse<Server>> ok_reply() {
    storage::ActorResponse<Server> payload;
    payload.records.push_back(models::Record<Server>{10, Server{}});
    payload.count = 1;
    payload.metadata = kRing;
    return response::Ok<Server>{std::move(payload)};
}

// One reply kind given to every keyed read, and the outcome each makes of it.
TEST(ServiceRecordReads, EachReadClassifiesEveryReply) {
    // The expected classification of a reply. kind_of returns these values as int, with -1 for an
    // argument error and -2 for an alternative this list does not know, so neither can equal an
    // expected kind.
    enum Kind { Records, SequenceMissing, NoMatches, NotFound, Busy, Failed, Status, Changes };
    struct Case {
        const char* name;
        std::function<std::optional<storage::StorageResponse<Server>>()> reply;
        // One expected kind per read: sequence, range, status and changes, in that order.
        Kind sequence, range, status, changes;
    };
    const Case cases[] = {
        {"ok", ok_reply, Records, Records, Failed, Failed},
        {"ok without records on a live ring",
         [] {
             // An Ok reply with no records is still Records for a sequence read, but a range read
             // reports it as NoMatches.
             return storage::StorageResponse<Server>(response::Ok<Server>{{{}, 0, kRing}});
         },
         Records, NoMatches, Failed, Failed},
        {"sequence not found",
         [] {
             // SequenceNotFound is an answer only for the sequence read; every other read counts
             // it as a storage error.
             return storage::StorageResponse<Server>(response::SequenceNotFound<Server>{{{}, 0, kRing}});
         },
         SequenceMissing, Failed, Failed, Failed},
        {"status",
         [] {
             return storage::StorageResponse<Server>(response::Status{{boost::json::object{}, kRing}});
         },
         Failed, Failed, Status, Failed},
        {"changes",
         [] {
             return storage::StorageResponse<Server>(response::Changes<Server>{{{}, 0, kRing}});
         },
         Failed, Failed, Failed, Changes},
        {"not found", [] { return storage::StorageResponse<Server>(response::NotFound{}); }, NotFound,
         NotFound, NotFound, NotFound},
        {"busy", [] { return storage::StorageResponse<Server>(response::Busy{}); }, Busy, Busy, Busy, Busy},
        {"tags", [] { return storage::StorageResponse<Server>(response::Tags{}); }, Failed, Failed, Failed,
         Failed},
        {"dropped reply", [] { return std::optional<storage::StorageResponse<Server>>(); }, Failed, Failed,
         Failed, Failed},
    };
    const auto kind_of = [](const auto& outcome) -> int {
        if (!outcome) return -1;
        return std::visit(
            [](const auto& value) -> int {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, query::Records>) return Records;
                if constexpr (std::is_same_v<V, query::SequenceNotFound>) return SequenceMissing;
                if constexpr (std::is_same_v<V, query::NoMatches>) return NoMatches;
                if constexpr (std::is_same_v<V, outcome::NotFound>) return NotFound;
                if constexpr (std::is_same_v<V, outcome::Busy>) return Busy;
                if constexpr (std::is_same_v<V, outcome::StorageError>) return Failed;
                if constexpr (std::is_same_v<V, status::Status>) return Status;
                if constexpr (std::is_same_v<V, changes::Changes>) return Changes;
                return -2;
            },
            *outcome);
    };
    // Each case gets its own run and state, so no answering task outlives its case.
    for (const auto& c : cases) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto state = make_state(closed_dispatcher<Client>(ex),
                                    scripted_by_request<Server>(ex, [&](const auto&) { return c.reply(); }));
            SequenceArguments sequence_args{"s", "server", "10", "1", "forward"};
            EXPECT_EQ(kind_of(co_await get_sequence(state, sequence_args)), c.sequence) << c.name;
            // The range and changes arguments leave every field other than those set here at its
            // default.
            RangeArguments range_args;
            range_args.tag = "s";
            range_args.type = "server";
            EXPECT_EQ(kind_of(co_await get_range(state, range_args)), c.range) << c.name;
            EXPECT_EQ(kind_of(co_await get_status(state, "s", "server")), c.status) << c.name;
            ChangesArguments changes_args;
            changes_args.tag = "s";
            changes_args.type = "server";
            changes_args.field = "packets_sent";
            EXPECT_EQ(kind_of(co_await get_changes(state, changes_args)), c.changes) << c.name;
        });
    }
}

TEST(ServiceRecordReads, SnapshotAsksBothHalvesAndBusyWins) {
    using Reply = std::optional<storage::StorageResponse<Server>>;
    // dropped is an empty optional, so the script sends no reply for it.
    const Reply busy = storage::StorageResponse<Server>(response::Busy{});
    const Reply dropped;
    const Reply status = storage::StorageResponse<Server>(response::Status{{boost::json::object{}, kRing}});
    const Reply latest = ok_reply();
    struct Case {
        Reply status_reply;
        Reply latest_reply;
        int expected;  // 0 snapshot, 1 busy, 2 storage error
    };
    // Busy from either half wins, even when the other half is dropped. Without any busy half, one
    // dropped half makes a storage error, and only two good replies make a snapshot.
    const Case cases[] = {
        {busy, latest, 1},    {status, busy, 1},    {dropped, busy, 1},  {busy, dropped, 1},
        {dropped, latest, 2}, {status, dropped, 2}, {status, latest, 0},
    };
    for (const auto& c : cases) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            std::atomic<int> status_asked{0};
            std::atomic<int> latest_asked{0};
            // The counters are atomic because the script runs inside the spawned answering task,
            // not in the test coroutine.
            auto state =
                make_state(closed_dispatcher<Client>(ex),
                           scripted_by_request<Server>(ex, [&](const storage::StorageRequest<Server>& r) {
                               // A status request gets the status reply; any other request is
                               // counted as the latest-record request.
                               if (std::holds_alternative<storage::request::Status>(r)) {
                                   ++status_asked;
                                   return c.status_reply;
                               }
                               ++latest_asked;
                               return c.latest_reply;
                           }));
            SnapshotArguments args{"s", "server", "1", "packets_sent"};
            auto outcome = co_await get_snapshot(state, args);
            // Each half is asked exactly once, even when the first answer already decides the
            // outcome, so the snapshot never stops after one half.
            EXPECT_EQ(status_asked.load(), 1);
            EXPECT_EQ(latest_asked.load(), 1);
            CO_ASSERT_TRUE(outcome.has_value());
            // The variant index is compared with expected, so the snapshot outcome's alternatives
            // must stay in the order snapshot, busy, storage error.
            EXPECT_EQ(static_cast<int>(outcome->index()), c.expected);
        });
    }
}

}  // namespace
}  // namespace corvantis::service
