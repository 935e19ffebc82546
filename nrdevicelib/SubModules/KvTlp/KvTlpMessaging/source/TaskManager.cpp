/*
 * Queues deferred tasks from any thread and runs them one at a time on the thread that executes
 * the manager's tasks. Scheduling links a task into the queue and posts the semaphore; the
 * executing thread wakes and drains the queue. The queue lock is held just for list changes, while
 * the execution mutex covers the running task, so destroying a task can wait for it. Where both
 * are needed, the execution mutex is taken first.
 */
#include "TaskManager.h"

int TaskManager_Init(TaskManager* manager)
{
    List_Init(&manager->queue);
    int result = CriticalSection_Init(&manager->queueLock);
    if (result == 0)
        result = Mutex_Init(&manager->executionMutex);
    if (result == 0)
        result = Semaphore_Init(&manager->wakeUp, 0, 0);
    return result;
}

int TaskManager_Destroy(TaskManager* manager)
{
    Semaphore_Destroy(&manager->wakeUp);
    Mutex_Destroy(&manager->executionMutex);
    CriticalSection_Destroy(&manager->queueLock);
    List_Init(&manager->queue);
    return 0;
}

int TaskManager_ExecuteTasks(TaskManager* manager)
{
    Mutex_Acquire(&manager->executionMutex);
    for (;;) {
        CriticalSection_Enter(&manager->queueLock);
        DeferredTask* task = (DeferredTask*)List_PopFront(&manager->queue);
        CriticalSection_Exit(&manager->queueLock);
        if (!task)
            break;
        // Unlinked already, so the task may schedule itself again and run
        // once more in this same pass.
        task->function(task);
        // Lets DeferredTask_Destroy on another thread in between two tasks.
        Mutex_Release(&manager->executionMutex);
        Mutex_Acquire(&manager->executionMutex);
    }
    Mutex_Release(&manager->executionMutex);
    return 0;
}

int TaskManager_WaitAndExecuteTasks(TaskManager* manager)
{
    // One pass may run tasks whose posts are still counted, so a later wait can return at once and
    // find the queue empty.
    Semaphore_Pend(&manager->wakeUp);
    return TaskManager_ExecuteTasks(manager);
}

int TaskManager_WakeUp(TaskManager* manager)
{
    return Semaphore_Post(&manager->wakeUp);
}

int TaskManager_WaitForRunningTask(TaskManager* manager)
{
    // Tasks that are merely queued are not waited for.
    Mutex_Acquire(&manager->executionMutex);
    Mutex_Release(&manager->executionMutex);
    return 0;
}

int DeferredTask_Init(DeferredTask* task, TaskManager* manager, DeferredTaskFunction function)
{
    task->link.next = nullptr;
    task->link.prev = nullptr;
    task->function = function;
    // Stored last, so a thread that sees the manager also sees the cleared link and the function.
    __atomic_store_n(&task->manager, manager, __ATOMIC_SEQ_CST);
    return 0;
}

int DeferredTask_Schedule(DeferredTask* task)
{
    TaskManager* manager = __atomic_load_n(&task->manager, __ATOMIC_SEQ_CST);
    if (!manager)
        return -7;
    bool queued = false;
    CriticalSection_Enter(&manager->queueLock);
    // Destroy unbinds under this lock; check again now that we hold it.
    if (__atomic_load_n(&task->manager, __ATOMIC_SEQ_CST) != manager) {
        CriticalSection_Exit(&manager->queueLock);
        return -7;
    }
    // A task already queued is left in place and reported as success, without another post.
    if (!task->link.next) {
        List_PushBack(&manager->queue, &task->link);
        queued = true;
    }
    CriticalSection_Exit(&manager->queueLock);
    if (queued)
        Semaphore_Post(&manager->wakeUp);
    return 0;
}

int DeferredTask_Destroy(DeferredTask* task)
{
    TaskManager* manager = __atomic_load_n(&task->manager, __ATOMIC_SEQ_CST);
    if (!manager)
        return 0;
    // Waits for a task that runs right now.
    Mutex_Acquire(&manager->executionMutex);
    // With the execution mutex held, a task that queued itself again while running is back in the
    // queue and gets unlinked here. Nothing runs it afterwards.
    CriticalSection_Enter(&manager->queueLock);
    if (task->link.next)
        List_Remove(&task->link);
    __atomic_store_n(&task->manager, (TaskManager*)nullptr, __ATOMIC_SEQ_CST);
    CriticalSection_Exit(&manager->queueLock);
    Mutex_Release(&manager->executionMutex);
    return 0;
}
