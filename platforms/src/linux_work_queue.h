// Work queues and threads: a fixed ring of 256 jobs per queue with a counting semaphore,
// detached worker threads that take jobs from it, and a way for any thread to help finish
// every queued job. One thread adds work to a queue; any number may take jobs.
//
// No allocation per job. The ring holds at most 255 jobs not yet taken; adding to a full ring
// runs queued jobs on the adding thread until a slot is free, so no job is lost and a queue
// without a worker cannot stall its producer.
#pragma once

#include "platforms/src/halvo_platform.h"

#define THREAD_STACK_SIZE 0x100000

// Queues a job and wakes one worker.
void linux_add_work(WorkQueue* queue, WorkQueueCallback callback, void* data);
// Runs queued jobs on the calling thread until every job added so far has finished (jobs
// that a worker already took are waited for), then resets both counters to 0.
void linux_complete_all_work(WorkQueue* queue);
// Starts a detached thread with a 1 MiB stack that calls function(arena, data); the start
// record comes from the arena. Returns false (after logging) when no thread was started.
bool linux_start_thread(MemoryArena* arena, PlatformThreadFunction function, void* data);
// The PlatformApi form of linux_start_thread.
void linux_create_thread(MemoryArena* arena, PlatformThreadFunction function, void* data);
// Serves the queue given as data for ever: waits on the semaphore while the ring is empty.
void linux_work_queue_thread(MemoryArena* arena, void* queue);

// Zeroes the queue, sets its first word, initialises its semaphore to 0 and starts threadCount
// workers for it with the given arena (which must outlive them, as the queue must).
// Returns the number of workers started.
u32 linux_create_work_queue(WorkQueue* queue, u32 lowPriority, u32 threadCount, MemoryArena* arena);
// The PlatformApi form: a low-priority queue.
u32 linux_create_low_priority_queue(WorkQueue* queue, u32 threadCount, MemoryArena* arena);
