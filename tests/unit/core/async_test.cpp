// The loop primitives: tasks and their cancellation, the queue, the worker pool, time limits.

#include <gtest/gtest.h>

#include "support/run_loop.hpp"

#include <thread>

#include "tavrel/core/async_queue.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/worker_pool.hpp"

using namespace tavrel;
using namespace std::chrono_literals;
using tavrel::testing::run_loop;

namespace {


// True when awaiting `aw` throws E. (GoogleTest's macros cannot hold a co_await.)
template <class E, class T>
awaitable<bool> throws(awaitable<T> aw) {
  // Another exception type gives false just as a normal return does, so a caller's EXPECT_TRUE
  // fails on the wrong error as well as on none.
  try {
    // An awaitable can be awaited once and cannot be copied, so it has to be moved into the
    // expression.
    co_await std::move(aw);
  } catch (const E&) {
    co_return true;
  } catch (...) {
  }
  co_return false;
}

}  // namespace

TEST(Task, ReturnsValueAndPropagatesErrors) {
  run_loop([]() -> awaitable<void> {
    // The lambda is a temporary that is gone after this statement while its coroutine runs on.
    // That works because it captures nothing; the tests below pass state as parameters for the
    // same reason.
    auto ok = co_await spawn([]() -> awaitable<int> {
      co_await sleep_for(1ms);
      co_return 42;
    }());
    const int value = co_await ok.wait();
    EXPECT_EQ(value, 42);

    auto bad = co_await spawn([]() -> awaitable<int> {
      // Suspending first makes the error arise inside the running task, so it must be stored and
      // handed over by wait().
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }());
    try {
      co_await bad.wait();
      ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  });
}

TEST(Task, CancelSurfacesAsCancelledInsideAndToTheWaiter) {
  run_loop([]() -> awaitable<void> {
    bool saw_cancelled = false;
    // The flag comes in as a reference parameter, which stays valid because the enclosing
    // coroutine waits for the task before it ends.
    auto task = co_await spawn([](bool& saw) -> awaitable<void> {
      try {
        co_await sleep_for(10s);
      } catch (const Cancelled&) {
        saw = true;
        // Rethrowing lets the task end as cancelled. If it were swallowed here, wait() would
        // return normally, as the clean-up test below shows.
        throw;
      }
    }(saw_cancelled));
    // Gives the task time to enter its sleep, so that the cancellation arrives inside the try
    // block.
    co_await sleep_for(5ms);
    const auto started = Clock::now();
    task.cancel();
    EXPECT_TRUE(co_await throws<Cancelled>(task.wait()));
    EXPECT_TRUE(saw_cancelled);
    EXPECT_TRUE(task.cancelled());
    // Far less than the 10 s sleep, so the wait was cut short and did not run out.
    EXPECT_LT(Clock::now() - started, 1s);
  });
}

TEST(Task, CancelBeforeFirstWaitAndDroppedHandleBothStopTheTask) {
  run_loop([]() -> awaitable<void> {
    int finished = 0;
    // Counts up only if the full 10 s pass, so a count of 0 means that neither task reached its
    // end.
    auto body = [](int& done) -> awaitable<void> {
      co_await sleep_for(10s);
      ++done;
    };
    auto early = co_await spawn(body(finished));
    early.cancel();  // not started yet
    EXPECT_TRUE(co_await throws<Cancelled>(early.wait()));
    {
      auto dropped = co_await spawn(body(finished));
      // Lets the second task start, so that dropping the handle hits a running task, unlike the
      // early cancel above.
      co_await sleep_for(1ms);
    }  // the handle goes away: the task is cancelled
    // The loop must keep running for the dropped task to unwind; `finished`, which it refers to,
    // must also outlive it.
    co_await sleep_for(10ms);
    EXPECT_EQ(finished, 0);
  });
}

TEST(Task, CancelledTaskCanCleanUpAfterResettingItsState) {
  run_loop([]() -> awaitable<void> {
    bool cleaned = false;
    auto task = co_await spawn([](bool& cleaned) -> awaitable<void> {
      // C++ forbids co_await inside a catch handler, so the handler only sets a flag and the
      // awaiting clean-up follows after it.
      bool cancelled = false;
      try {
        co_await sleep_for(10s);
      } catch (const Cancelled&) {
        cancelled = true;
      }
      if (cancelled) {
        // Without the reset, the cancellation would still be in force and the next wait would
        // throw again.
        co_await reset_cancellation();
        co_await sleep_for(1ms);  // a further wait works after the reset
        cleaned = true;
      }
    }(cleaned));
    co_await sleep_for(2ms);
    task.cancel();
    // Returns normally although cancel() was called, because the body caught the cancellation and
    // ran to its end.
    co_await task.wait();
    EXPECT_TRUE(cleaned);
  });
}

TEST(Task, WithTimeoutCancelsSlowWorkAndPassesFastResults) {
  run_loop([]() -> awaitable<void> {
    bool inner_cancelled = false;
    auto slow = [](bool& flag) -> awaitable<int> {
      try {
        co_await sleep_for(10s);
      } catch (const Cancelled&) {
        flag = true;
        throw;
      }
      co_return 1;
    };
    auto started = Clock::now();
    // The two sides see different errors: the slow work gets Cancelled, and the caller of
    // with_timeout gets TimeoutError.
    EXPECT_TRUE(co_await throws<TimeoutError>(with_timeout(slow(inner_cancelled), 20ms)));
    EXPECT_TRUE(inner_cancelled);
    EXPECT_LT(Clock::now() - started, 1s);

    auto fast = []() -> awaitable<int> { co_return 7; };
    // The work finishes without ever suspending, and its value passes through unchanged.
    const int fast_value = co_await with_timeout(fast(), 1s);
    EXPECT_EQ(fast_value, 7);
  });
}

TEST(AsyncQueue, FifoOrderAndWaitingConsumerWakesOnPush) {
  run_loop([]() -> awaitable<void> {
    AsyncQueue<int> q;
    std::vector<int> got;
    auto consumer = co_await spawn([](AsyncQueue<int>& q, std::vector<int>& got) -> awaitable<void> {
      // Pops exactly three items and then ends, which lets consumer.wait() below return.
      for (int i = 0; i < 3; ++i) got.push_back(co_await q.pop());
    }(q, got));
    co_await sleep_for(5ms);  // the consumer is parked on an empty queue
    const auto pushed = Clock::now();
    q.push(1);
    q.push(2);
    q.push(3);
    co_await consumer.wait();
    // A short bound, so the consumer must be woken by the push and not by some slow periodic
    // check.
    EXPECT_LT(Clock::now() - pushed, 100ms);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  });
}

TEST(AsyncQueue, TimedPopReturnsNothingAfterTimeoutAndCancelledPopLosesNothing) {
  run_loop([]() -> awaitable<void> {
    AsyncQueue<std::string> q;
    const auto started = Clock::now();
    auto none = co_await q.pop_for(30ms);
    EXPECT_FALSE(none.has_value());
    // Slightly below the 30 ms asked for, to leave room for timer rounding.
    EXPECT_GE(Clock::now() - started, 25ms);

    auto waiting = co_await spawn([](AsyncQueue<std::string>& q) -> awaitable<std::string> {
      co_return co_await q.pop();
    }(q));
    co_await sleep_for(2ms);
    // No co_await stands between the cancel and the push, so this coroutine does not give way in
    // between and the item meets a pop that is already cancelled.
    waiting.cancel();
    q.push("kept");  // pushed while the cancelled pop is being torn down
    EXPECT_TRUE(co_await throws<Cancelled>(waiting.wait()));
    // The item must still be in the queue. A timed pop turns a lost item into "<nothing>" and a
    // failed check, where a plain pop would wait forever.
    auto item = co_await q.pop_for(50ms);
    EXPECT_EQ(item.value_or("<nothing>"), "kept");
  });
}

TEST(WorkerPool, RunsOffTheLoopAndResumesOnIt) {
  WorkerPool pool(2);
  run_loop([&]() -> awaitable<void> {
    const auto loop_thread = std::this_thread::get_id();
    // The job returns the id of the thread it runs on, which must differ from the loop's, while
    // the code after the co_await is back on the loop thread.
    auto worker_thread = co_await pool.run([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    // An exception thrown by the job travels back to the awaiting coroutine.
    EXPECT_TRUE(co_await throws<std::logic_error>(pool.run([]() -> int { throw std::logic_error("job failed"); })));
  });
}

TEST(WorkerPool, CancellingTheWaiterLeavesTheJobRunning) {
  WorkerPool pool(1);
  // Atomic because the worker thread writes it while the test thread reads it.
  std::atomic<bool> job_done{false};
  run_loop([&]() -> awaitable<void> {
    auto waiter = co_await spawn(pool.run([&] {
      std::this_thread::sleep_for(100ms);
      job_done = true;
    }));
    co_await sleep_for(5ms);
    const auto started = Clock::now();
    waiter.cancel();
    EXPECT_TRUE(co_await throws<Cancelled>(waiter.wait()));
    // The job sleeps for 100 ms, so resuming within 50 ms shows that the waiter did not stay for
    // it; the flag is still false at that point.
    EXPECT_LT(Clock::now() - started, 50ms);
    EXPECT_FALSE(job_done);
  });
  // Waits for the job, which still writes to job_done. That variable is declared after the pool
  // and so destroyed before it, which means the job must be over before the test returns.
  pool.shutdown(Clock::now() + 5s);
  EXPECT_TRUE(job_done);
}

TEST(Loop, LoopLinkHandsWorkFromAThreadToTheLoop) {
  run_loop([]() -> awaitable<void> {
    LoopLink link(co_await asio::this_coro::executor);
    AsyncQueue<std::thread::id> q;
    // The id is read inside the posted function, so it names the thread that runs the function and
    // not the one that posted it.
    std::thread t([&] { link.post([&] { q.push(std::this_thread::get_id()); }); });
    // Suspending here lets the loop run the posted function. Joining first would block the loop,
    // whereas after the pop the thread has nothing left to do but return.
    auto id = co_await q.pop();
    t.join();
    EXPECT_EQ(id, std::this_thread::get_id());
  });
}

TEST(WorkerPool, StoppableJobEndsSoonAfterItsCallerIsCancelled) {
  WorkerPool pool(1);
  std::atomic<bool> saw_stop{false};
  run_loop([&]() -> awaitable<void> {
    // A job that would run for a minute unless asked to stop.
    auto job = [&](std::stop_token stop) {
      // 6000 rounds of 10 ms make 60 s, and the token is looked at before each round, so a stop
      // request is noticed within about 10 ms.
      for (int i = 0; i < 6000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      saw_stop = stop.stop_requested();
      return 7;
    };
    auto waiter = co_await spawn(pool.run_stoppable(std::move(job)));
    co_await sleep_for(20ms);
    const auto started = Clock::now();
    waiter.cancel();
    EXPECT_TRUE(co_await throws<Cancelled>(waiter.wait()));
    // The caller resumes only once the job has ended, and that is quick.
    EXPECT_TRUE(saw_stop);
    EXPECT_LT(Clock::now() - started, 1s);
  });
}

TEST(WorkerPool, ShutdownStopsStoppableJobsAndGivesUpOnStuckOnesAtTheDeadline) {
  // Declared outside the pool's block because the stuck job goes on reading it after the pool
  // object is gone.
  std::atomic<bool> release{false};
  {
    WorkerPool pool(2);
    pool.post([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    });
    pool.post([&](std::stop_token) {
      while (!release) std::this_thread::sleep_for(5ms);  // ignores its token
    });
    // Lets both workers pick up their jobs before the shutdown begins.
    std::this_thread::sleep_for(20ms);
    const auto started = Clock::now();
    // False reports that a job was still running at the deadline; the first job has obeyed its
    // token, so busy() counts just one.
    EXPECT_FALSE(pool.shutdown(Clock::now() + 200ms));
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(pool.busy(), 1u);
    EXPECT_THROW(pool.post([](std::stop_token) {}), std::runtime_error);
  }  // the stuck thread outlives the pool object without touching it
  release = true;
  // Gives the stuck thread, which checks every 5 ms, time to see the flag and leave before
  // `release` is destroyed.
  std::this_thread::sleep_for(20ms);
}

TEST(LoopLink, DeliversWhileTheLoopLivesAndRefusesOnceItIsGone) {
  // Lives outside the context's block, so that it can be used after the loop has been destroyed.
  LoopLink link;
  int ran = 0;
  {
    asio::io_context ctx;
    link = LoopLink(ctx.get_executor());
    std::thread t([&] { EXPECT_TRUE(link.post([&] { ++ran; })); });
    t.join();
    // Runs the queued function on this thread and returns once no work is left. The join above has
    // already ended the posting thread, so the plain int needs no lock.
    ctx.run();
    EXPECT_EQ(ran, 1);
    // Queued but never run: destroyed with the context, not run.
    EXPECT_TRUE(link.post([&] { ++ran; }));
  }
  EXPECT_FALSE(link.alive());
  auto token = std::make_shared<int>(0);
  // The thread holds its own copy of the token and the posted function a third. After the join
  // only the outer one may remain, so a count of 1 shows that both were released.
  std::thread t([&, token]() mutable {
    EXPECT_FALSE(link.post([&ran, token] { ++ran; }));
  });
  t.join();
  // Still 1: neither the function left in the destroyed context nor the refused one has run.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(token.use_count(), 1);  // the refused function was destroyed on the calling thread
}

TEST(TaskGroup, CancelAndJoinEndsEveryChildAndClosesTheGroup) {
  run_loop([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex, "test");
    int cleaned = 0;
    int finished = 0;
    // Named: a capturing lambda's coroutine refers to the lambda.
    auto sleeper = [&]() -> awaitable<void> {
      bool cancelled = false;
      try {
        co_await sleep_for(60s);
      } catch (const Cancelled&) {
        cancelled = true;
      }
      if (cancelled) {
        // Clean-up that awaits, after clearing the cancellation.
        co_await reset_cancellation();
        co_await sleep_for(5ms);
        ++cleaned;
      }
    };
    auto quick = [&]() -> awaitable<void> {
      ++finished;
      co_return;
    };
    auto failing = [&]() -> awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");  // logged by the group, never thrown at the owner
    };
    EXPECT_TRUE(group.spawn(sleeper(), "sleeper 1"));
    EXPECT_TRUE(group.spawn(sleeper(), "sleeper 2"));
    EXPECT_TRUE(group.spawn(quick(), "quick"));
    EXPECT_TRUE(group.spawn(failing(), "failing"));
    // Long enough for the quick and failing children to end, while the sleepers are still waiting.
    co_await sleep_for(20ms);
    EXPECT_EQ(finished, 1);
    // Ended children leave the count, whether they returned or threw: four were spawned and the
    // two sleepers remain.
    EXPECT_EQ(group.size(), 2u);
    const auto started = Clock::now();
    // True means that every child ended before the deadline. It waits through their 5 ms
    // clean-ups, so `cleaned` is already 2 on the next check.
    EXPECT_TRUE(co_await group.cancel_and_join(Clock::now() + 2s));
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(cleaned, 2);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(group.closed());
    EXPECT_FALSE(group.spawn(quick(), "too late"));
    co_await sleep_for(5ms);
    // Unchanged after another turn of the loop, so the refused coroutine never ran.
    EXPECT_EQ(finished, 1);
  });
}

TEST(TaskGroup, JoinGivesUpAtTheDeadlineOnAChildThatIgnoresCancellation) {
  run_loop([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex, "test");
    bool stop = false;
    auto stubborn = [&]() -> awaitable<void> {
      for (;;) {
        try {
          co_await sleep_for(5ms);
        } catch (const Cancelled&) {
        }
        // Clears the cancellation on every round, so the child keeps sleeping and looping until
        // `stop` is set.
        co_await reset_cancellation();
        if (stop) co_return;
      }
    };
    group.spawn(stubborn(), "stubborn");
    const auto started = Clock::now();
    // Gives up after the full 100 ms and reports false. The child is not abandoned: it stays in
    // the group's count.
    EXPECT_FALSE(co_await group.cancel_and_join(Clock::now() + 100ms));
    EXPECT_GE(Clock::now() - started, 100ms);
    EXPECT_EQ(group.size(), 1u);
    // The child refers to locals of this coroutine, so it must be told to end and be joined before
    // they go away. A later join still works after the failed one.
    stop = true;
    EXPECT_TRUE(co_await group.join(Clock::now() + 1s));
  });
}

// An owner that is being cancelled still waits for its children before it goes: otherwise its
// own cancellation would let it free what they still use.
TEST(TaskGroup, CancelAndJoinWaitsForTheChildrenAlsoWhenTheOwnerIsCancelled) {
  run_loop([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int cleaned = 0;
    bool joined = false;
    bool owner_cancelled = false;
    auto child = [&]() -> awaitable<void> {
      bool cancelled = false;
      try {
        co_await sleep_for(60s);
      } catch (const Cancelled&) {
        cancelled = true;
      }
      if (cancelled) {
        co_await reset_cancellation();
        co_await sleep_for(20ms);  // clean-up that takes a while
        ++cleaned;
      }
    };
    auto owner = [&]() -> awaitable<void> {
      TaskGroup group(co_await asio::this_coro::executor, "owner's");
      group.spawn(child(), "child");
      group.spawn(child(), "child");
      try {
        co_await sleep_for(60s);
      } catch (const Cancelled&) {
        owner_cancelled = true;
      }
      // No reset here: the owner goes on cancelled.
      joined = co_await group.cancel_and_join(Clock::now() + 2s);
      EXPECT_EQ(group.size(), 0u);
      co_await sleep_for(1ms);  // the owner's own waits still see its cancellation
      ADD_FAILURE() << "the cancelled owner's next wait did not throw";
    };
    auto task = Task<void>::spawn(ex, owner());
    co_await sleep_for(5ms);
    task.cancel();
    bool cancelled = false;
    try {
      co_await task.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(owner_cancelled);
    EXPECT_TRUE(joined);
    EXPECT_EQ(cleaned, 2);
  });
}

// Switches the debug build's abort on for one test and back afterwards.
struct AbortOnLeftovers {
  bool before = TaskGroup::abort_on_leftovers();
  AbortOnLeftovers() { TaskGroup::set_abort_on_leftovers(true); }
  ~AbortOnLeftovers() { TaskGroup::set_abort_on_leftovers(before); }
};

// An owner that lets its group go with a child still in it: the child would resume into the
// owner's freed memory, so a debug build stops right there and names the group and the task.
TEST(TaskGroupDeathTest, DestroyingAGroupWithRunningChildrenAbortsInADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto leave_a_child = [] {
    AbortOnLeftovers strict;
    run_loop([]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      {
        TaskGroup group(ex, "leaky owner");
        group.spawn(sleep_for(60s), "sleeper");
        co_await sleep_for(1ms);
      }
      co_return;
    });
  };
  EXPECT_DEATH(leave_a_child(), "Task group leaky owner destroyed with running tasks: sleeper");
}

// What the abort must not flag: a joined group, an empty one, and children that went with their
// destroyed loop. Without the switch the group only logs and cancels what is left.
TEST(TaskGroup, OnlyAGroupLeftWithLiveChildrenCountsAsLeftovers) {
  AbortOnLeftovers strict;
  run_loop([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup joined(ex, "joined");
    joined.spawn(sleep_for(60s), "sleeper");
    EXPECT_TRUE(co_await joined.cancel_and_join(Clock::now() + 1s));
    TaskGroup empty(ex, "empty");
  });
  {
    auto ctx = std::make_unique<asio::io_context>();
    TaskGroup group(ctx->get_executor(), "outlives its loop");
    group.spawn(sleep_for(60s), "sleeper");
    ctx->run_for(5ms);
    ctx.reset();
    EXPECT_EQ(group.size(), 1u);  // never reported ended, and not a leftover either
  }
  TaskGroup::set_abort_on_leftovers(false);
  int ended = 0;
  run_loop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sleeper = [&]() -> awaitable<void> {
      struct Count {
        int& n;
        ~Count() { ++n; }
      } count{ended};
      co_await sleep_for(60s);
    };
    {
      TaskGroup group(ex, "dropped");
      group.spawn(sleeper(), "sleeper");
      co_await sleep_for(1ms);
    }
    co_await sleep_for(10ms);
  });
  EXPECT_EQ(ended, 1);
}

TEST(AsyncQueue, BoundedQueueRefusesWhenFull) {
  // No loop is needed here, since the try_ calls return at once instead of waiting.
  AsyncQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  // The refused 3 is not stored. Popping 1 frees a place for 4, which leaves 2 and 4 and a size of
  // 2.
  EXPECT_FALSE(q.try_push(3));
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_TRUE(q.try_push(4));
  EXPECT_EQ(q.size(), 2u);
}
