#pragma once

#include "CriticalSection.h"
#include "List.h"
#include "Mutex.h"
#include "Semaphore.h"

// Deferred tasks: work that any thread requests and that runs once, later, on
// the thread that executes the manager's tasks, however often it was
// requested before it ran.
struct TaskManager {
    CriticalSection queueLock; // guards the queue
    Mutex executionMutex;      // held while a task runs
    Semaphore wakeUp;          // count 0, unbounded
    List queue;
};

struct DeferredTask;
typedef void (*DeferredTaskFunction)(DeferredTask* task);

struct DeferredTask {
    ListLink link;         // next is not null exactly while queued
    TaskManager* manager;  // null when not bound; atomic access
    DeferredTaskFunction function;
};

int TaskManager_Init(TaskManager* manager);
int TaskManager_Destroy(TaskManager* manager);
int TaskManager_ExecuteTasks(TaskManager* manager);
int TaskManager_WaitAndExecuteTasks(TaskManager* manager);
int TaskManager_WakeUp(TaskManager* manager);
// Returns once no task is running (the one running now has finished).
int TaskManager_WaitForRunningTask(TaskManager* manager);

int DeferredTask_Init(DeferredTask* task, TaskManager* manager, DeferredTaskFunction function);
int DeferredTask_Schedule(DeferredTask* task); // -7 without manager
int DeferredTask_Destroy(DeferredTask* task);
