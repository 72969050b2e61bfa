// Work queues: order on the high-priority queue (jobs run only inside complete all work), the
// single worker of a low-priority queue, ring wrap-around, a full ring, counter resets and
// thread creation. Also run under ThreadSanitizer (`make tsan`).
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platforms/src/linux_work_queue.h"

namespace {

struct Recorder {
    std::vector<int> order;
    std::vector<pthread_t> threads;
};

struct Job {
    Recorder* recorder;
    int index;
    useconds_t sleepMicroseconds;
};

void record_job(WorkQueue*, void* data) {
    Job* job = (Job*)data;
    if (job->sleepMicroseconds) usleep(job->sleepMicroseconds);
    job->recorder->order.push_back(job->index);
    job->recorder->threads.push_back(pthread_self());
}

u32 load(u32* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// Workers never end, so their queues and arenas live for the whole process.
WorkQueue* new_queue(u32 lowPriority, u32 threads) {
    static MemoryArena arena = {};
    WorkQueue* queue = new WorkQueue;
    EXPECT_EQ(linux_create_work_queue(queue, lowPriority, threads, &arena), threads);
    return queue;
}

TEST(WorkQueue, CompleteAllWorkOnAnEmptyQueueReturnsAtOnce) {
    WorkQueue* queue = new_queue(0, 0);
    linux_complete_all_work(queue);
    EXPECT_EQ(queue->completionGoal, 0u);
    EXPECT_EQ(queue->completionCount, 0u);
    EXPECT_EQ(queue->lowPriority, 0u);
}

TEST(WorkQueue, HighPriorityJobsRunOnlyInsideCompleteAllWorkInOrder) {
    WorkQueue* queue = new_queue(0, 0);
    Recorder recorder;
    Job jobs[5];
    for (int i = 0; i < 5; i++) {
        jobs[i] = {&recorder, i, 0};
        linux_add_work(queue, record_job, &jobs[i]);
    }
    usleep(10000);
    EXPECT_TRUE(recorder.order.empty());
    EXPECT_EQ(queue->completionGoal, 5u);
    EXPECT_EQ(queue->completionCount, 0u);

    linux_complete_all_work(queue);
    EXPECT_EQ(recorder.order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (pthread_t t : recorder.threads) EXPECT_TRUE(pthread_equal(t, pthread_self()));
    EXPECT_EQ(queue->completionGoal, 0u);
    EXPECT_EQ(queue->completionCount, 0u);
    EXPECT_EQ(queue->nextEntryToRead, queue->nextEntryToWrite);
}

TEST(WorkQueue, SingleWorkerRunsJobsOneAfterAnotherInOrder) {
    WorkQueue* queue = new_queue(1, 1);
    EXPECT_EQ(queue->lowPriority, 1u);
    Recorder recorder;
    // The first job is slow: the second must still wait for it.
    Job jobs[3] = {{&recorder, 0, 20000}, {&recorder, 1, 0}, {&recorder, 2, 0}};
    for (Job& job : jobs) linux_add_work(queue, record_job, &job);
    // Wait without helping, so only the worker runs them.
    while (load(&queue->completionCount) != 3) usleep(1000);
    EXPECT_EQ(recorder.order, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(recorder.threads.size(), 3u);
    EXPECT_FALSE(pthread_equal(recorder.threads[0], pthread_self()));
    EXPECT_TRUE(pthread_equal(recorder.threads[0], recorder.threads[1]));
    EXPECT_TRUE(pthread_equal(recorder.threads[1], recorder.threads[2]));
    linux_complete_all_work(queue);
    EXPECT_EQ(load(&queue->completionGoal), 0u);
    EXPECT_EQ(load(&queue->completionCount), 0u);
}

TEST(WorkQueue, ThreeHundredCyclesWrapTheRing) {
    WorkQueue* queue = new_queue(0, 0);
    Recorder recorder;
    std::vector<Job> jobs(300);
    for (int i = 0; i < 300; i++) {
        jobs[i] = {&recorder, i, 0};
        linux_add_work(queue, record_job, &jobs[i]);
        EXPECT_EQ(queue->completionGoal, 1u);
        linux_complete_all_work(queue);
        EXPECT_EQ(queue->completionGoal, 0u);
        EXPECT_EQ(queue->completionCount, 0u);
    }
    ASSERT_EQ(recorder.order.size(), 300u);
    for (int i = 0; i < 300; i++) EXPECT_EQ(recorder.order[i], i);
    EXPECT_EQ(queue->nextEntryToWrite, 300u & WORK_QUEUE_INDEX_MASK);
    EXPECT_EQ(queue->nextEntryToRead, 300u & WORK_QUEUE_INDEX_MASK);
}

// More than 255 jobs waiting: the producer runs the oldest ones itself instead of
// overwriting them.
TEST(WorkQueue, AFullRingLosesNoJob) {
    WorkQueue* queue = new_queue(0, 0);
    Recorder recorder;
    std::vector<Job> jobs(600);
    for (int i = 0; i < 600; i++) {
        jobs[i] = {&recorder, i, 0};
        linux_add_work(queue, record_job, &jobs[i]);
    }
    EXPECT_EQ(recorder.order.size(), 600u - 255u);
    linux_complete_all_work(queue);
    ASSERT_EQ(recorder.order.size(), 600u);
    for (int i = 0; i < 600; i++) EXPECT_EQ(recorder.order[i], i);
}

struct Shared {
    std::atomic<u32> runs{0};
    u32 written[1000];  // plain stores, read after complete all work
};

void write_slot(WorkQueue*, void* data) {
    u32* slot = (u32*)data;
    *slot += 1;
}

void count_run(WorkQueue*, void* data) { ((Shared*)data)->runs.fetch_add(1); }

// The worker and the completing thread take jobs at the same time; every job runs once and
// its effects are visible after complete all work.
TEST(WorkQueue, WorkerAndHelperShareJobsWithoutLosingAny) {
    WorkQueue* queue = new_queue(1, 1);
    Shared shared{};
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < 100; i++) {
            linux_add_work(queue, write_slot, &shared.written[round * 100 + i]);
            linux_add_work(queue, count_run, &shared);
        }
        linux_complete_all_work(queue);
        EXPECT_EQ(load(&queue->completionGoal), 0u);
    }
    EXPECT_EQ(shared.runs.load(), 1000u);
    for (u32 value : shared.written) EXPECT_EQ(value, 1u);
}

struct ThreadProbe {
    MemoryArena* arena;
    void* data;
    std::atomic<int> done{0};
};

ThreadProbe g_probe;

void probe_thread(MemoryArena* arena, void* data) {
    g_probe.arena = arena;
    g_probe.data = data;
    pthread_attr_t attributes;
    size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    g_probe.done.store((int)(stack >> 10));  // KiB of stack, never 0
}

TEST(WorkQueue, CreateThreadPassesArenaAndDataOnADetachedOneMebibyteStack) {
    static MemoryArena arena = {};
    g_probe.done.store(0);
    int marker = 0;
    linux_create_thread(&arena, probe_thread, &marker);
    while (g_probe.done.load() == 0) usleep(1000);
    EXPECT_EQ(g_probe.arena, &arena);
    EXPECT_EQ(g_probe.data, &marker);
    EXPECT_EQ(g_probe.done.load(), THREAD_STACK_SIZE >> 10);
    EXPECT_NE(arena.currentBlock, nullptr);  // the start record came from the arena
}

}  // namespace
