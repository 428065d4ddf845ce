#pragma once
// Stops the thread that makes it `pauseMs` every `everyMs` while every other
// thread runs on, wherever it is (in a wait, between a look at a link and
// its clock), as a loaded machine or a SIGSTOP from outside stops a program:
// a signal to that thread whose handler sleeps. One at a time.

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

class ThreadPauses
{
public:
    // `once`: a single pause, `everyMs` from now.
    ThreadPauses(int everyMs, int pauseMs, bool once = false)
        : paused_(pthread_self())
    {
        pauseNs_ = pauseMs * 1000000L;
        struct sigaction action = {};
        action.sa_handler = &ThreadPauses::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &action, &previous_);
        pauser_ = std::thread([this, everyMs, once] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_.wait_for(lock, std::chrono::milliseconds(everyMs), [this] { return stopping_; })) {
                pthread_kill(paused_, SIGUSR2);
                if (once)
                    break;
            }
        });
    }
    ~ThreadPauses()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        pauser_.join();
        sigaction(SIGUSR2, &previous_, nullptr);
    }
    ThreadPauses(const ThreadPauses &) = delete;
    ThreadPauses &operator=(const ThreadPauses &) = delete;

private:
    static void onSignal(int)
    {
        const int saved = errno;
        timespec left{0, pauseNs_};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        errno = saved;
    }

    static inline long pauseNs_ = 0;
    pthread_t paused_;
    struct sigaction previous_ = {};
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread pauser_;
};
