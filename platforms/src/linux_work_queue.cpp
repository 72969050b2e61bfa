// Work queues and threads (see linux_work_queue.h for the contract).
//
// Memory order: the producer writes an entry, then publishes it by storing nextEntryToWrite
// with release; consumers load that index with acquire before reading the entry. Jobs are
// claimed by compare-and-swap on nextEntryToRead and counted by an atomic add on
// completionCount, which complete all work reads with acquire, so a job's effects are visible
// to the thread that saw it counted.
#include "platforms/src/linux_work_queue.h"

#include <pthread.h>
#include <sched.h>
#include <string.h>

#include "tarnel/src/halvo_log.h"

static u32 load_acquire(u32* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
static void store_release(u32* word, u32 value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

static bool queue_empty(WorkQueue* queue) {
    return load_acquire(&queue->nextEntryToRead) == load_acquire(&queue->nextEntryToWrite);
}

// Takes the next job and runs it; false when the ring was empty or another thread won it.
static bool take_job(WorkQueue* queue) {
    u32 read = load_acquire(&queue->nextEntryToRead);
    if (read == load_acquire(&queue->nextEntryToWrite)) return false;
    // Copy the entry before claiming it: once claimed, the slot may be refilled by the
    // producer as soon as a second consumer claims the next one.
    WorkQueueEntry* slot = &queue->entries[read];
    WorkQueueCallback callback = __atomic_load_n(&slot->callback, __ATOMIC_RELAXED);
    void* data = __atomic_load_n(&slot->data, __ATOMIC_RELAXED);
    u32 next = (read + 1) & WORK_QUEUE_INDEX_MASK;
    if (!__atomic_compare_exchange_n(&queue->nextEntryToRead, &read, next, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        return false;
    }
    callback(queue, data);
    __atomic_add_fetch(&queue->completionCount, 1, __ATOMIC_ACQ_REL);
    return true;
}

void linux_add_work(WorkQueue* queue, WorkQueueCallback callback, void* data) {
    u32 write = queue->nextEntryToWrite;  // only this thread stores it
    u32 next = (write + 1) & WORK_QUEUE_INDEX_MASK;
    // A full ring would overwrite a job not yet taken: help until a slot frees up.
    while (next == load_acquire(&queue->nextEntryToRead)) {
        if (!take_job(queue)) sched_yield();
    }
    __atomic_store_n(&queue->entries[write].callback, callback, __ATOMIC_RELAXED);
    __atomic_store_n(&queue->entries[write].data, data, __ATOMIC_RELAXED);
    store_release(&queue->completionGoal, queue->completionGoal + 1);
    store_release(&queue->nextEntryToWrite, next);
    sem_post(&queue->semaphore);
}

void linux_complete_all_work(WorkQueue* queue) {
    while (load_acquire(&queue->completionGoal) != load_acquire(&queue->completionCount)) {
        if (!take_job(queue) && queue_empty(queue)) sched_yield();  // a worker is finishing one
    }
    store_release(&queue->completionGoal, 0);
    store_release(&queue->completionCount, 0);
}

void linux_work_queue_thread(MemoryArena* arena, void* data) {
    (void)arena;
    WorkQueue* queue = (WorkQueue*)data;
    for (;;) {
        if (queue_empty(queue)) {
            sem_wait(&queue->semaphore);
        } else {
            take_job(queue);
        }
    }
}

struct ThreadStart {
    MemoryArena* arena;
    PlatformThreadFunction function;
    void* data;
    u64 reserved;
};
static_assert(sizeof(ThreadStart) == 32, "the thread start record is 32 bytes");

static void* thread_entry(void* parameter) {
    ThreadStart* start = (ThreadStart*)parameter;
    start->function(start->arena, start->data);
    return 0;
}

bool linux_start_thread(MemoryArena* arena, PlatformThreadFunction function, void* data) {
    ThreadStart* start = arena_push_struct<ThreadStart>(arena);
    start->arena = arena;
    start->function = function;
    start->data = data;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_attr_setstacksize(&attributes, THREAD_STACK_SIZE) != 0) {
        LOG_ERROR(g_logSystemId, "Failed to set the thread stack size to 0x%lX", (unsigned long)THREAD_STACK_SIZE);
    }
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, thread_entry, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        LOG_ERROR(g_logSystemId, "Failed to create a thread: %s", strerror(error));
        return false;
    }
    return true;
}

void linux_create_thread(MemoryArena* arena, PlatformThreadFunction function, void* data) {
    linux_start_thread(arena, function, data);
}

u32 linux_create_work_queue(WorkQueue* queue, u32 lowPriority, u32 threadCount, MemoryArena* arena) {
    memset((void*)queue, 0, sizeof(*queue));
    queue->lowPriority = lowPriority;
    sem_init(&queue->semaphore, 0, 0);
    u32 started = 0;
    for (u32 i = 0; i < threadCount; i++) {
        if (linux_start_thread(arena, linux_work_queue_thread, queue)) started++;
    }
    return started;
}

u32 linux_create_low_priority_queue(WorkQueue* queue, u32 threadCount, MemoryArena* arena) {
    return linux_create_work_queue(queue, 1, threadCount, arena);
}
