// Proxy/road/bigread.cpp - the reader thread and the jobs it fills.
#include "Proxy/road/bigread.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

bool bigReadOn = false;

struct BigReadJob {
    ProxyClient *client; // the main thread's; the thread never looks at it
    int fd;
    uint8_t *at; // where the next bytes go
    size_t missing;
    int outcome;    // 0 reading, 1 arrived, -1 the connection ended or failed
    bool cancelled; // the main thread wants it back
    bool dropped;   // the thread let go of a cancelled job
};

namespace {

// Less than this still missing is read here: a thread's two wake-ups would
// cost more than the read.
constexpr size_t handOffBytes = xprotoBigPacketBytes;
// The reader thread's nice value, over the main thread's.
constexpr int readerNice = 5;

struct Reader {
    std::mutex mutex;
    std::condition_variable dropped;
    std::vector<BigReadJob *> reading; // the thread's, under mutex
    std::vector<BigReadJob *> done;    // for the main thread, under mutex
    int wakeFd = -1;                   // a job came or one is cancelled
    int doneFd = -1;                   // a job is done
    // The thread's own. Kept here rather than on its stack: a process forked
    // while it runs (tests that fork) has no such thread, and what only its
    // stack held would count as lost there.
    std::vector<BigReadJob *> jobs;
    std::vector<pollfd> fds;
};

Reader *reader;
// The main thread's: its watcher of doneFd, there while jobs are out.
Order *doneWatcher;
size_t jobsOut;

void wake(int fd)
{
    uint64_t one = 1;
    // A full counter still wakes the reader: nothing is lost.
    if (write(fd, &one, sizeof one) < 0) {
    }
}

void drain(int fd)
{
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0) {
    }
}

// One read of a job whose descriptor is ready.
void readSome(BigReadJob *job)
{
    ssize_t got = read(job->fd, job->at, job->missing);
    if (got > 0) {
        job->at += got;
        job->missing -= (size_t)got;
        if (job->missing == 0)
            job->outcome = 1;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        job->outcome = -1;
    }
}

void *run(void *user)
{
    Reader *self = static_cast<Reader *>(user);
    // Below the main thread: on a busy machine the images of a flood come
    // after the small requests of the other clients, as fast as a relay
    // moves them, rather than taking the CPU the main thread would wake on.
    // With CPUs to spare it reads at full speed all the same.
    setpriority(PRIO_PROCESS, (id_t)gettid(), readerNice);
    std::vector<BigReadJob *> &jobs = self->jobs;
    std::vector<pollfd> &fds = self->fds;
    for (;;) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            std::vector<BigReadJob *> &reading = self->reading;
            size_t kept = 0;
            for (size_t i = 0; i < reading.size(); i++) {
                BigReadJob *job = reading[i];
                if (job->cancelled) {
                    job->dropped = true;
                    ended = true;
                } else if (job->outcome) {
                    self->done.push_back(job);
                    ended = true;
                } else {
                    reading[kept++] = job;
                }
            }
            reading.resize(kept);
            jobs = reading;
        }
        if (ended) {
            self->dropped.notify_all();
            wake(self->doneFd);
        }
        fds.assign(1, pollfd{self->wakeFd, POLLIN, 0});
        for (BigReadJob *job : jobs)
            fds.push_back(pollfd{job->fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents)
            drain(self->wakeFd);
        // A job cancelled meanwhile is still read into: its block stays until
        // the thread has let go of it at the top of the loop.
        for (size_t i = 0; i < jobs.size(); i++)
            if (fds[i + 1].revents)
                readSome(jobs[i]);
    }
}

Reader *startReader()
{
    Reader *self = new (std::nothrow) Reader;
    if (!self)
        return NULL;
    self->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    self->doneFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (self->wakeFd >= 0 && self->doneFd >= 0) {
        // Signals stay the main thread's.
        sigset_t all, kept;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &kept);
        // It lives as long as the process: at the exit it waits in poll.
        pthread_t thread;
        pthread_attr_t attributes;
        bool started = pthread_attr_init(&attributes) == 0;
        if (started) {
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            started = pthread_create(&thread, &attributes, run, self) == 0;
            pthread_attr_destroy(&attributes);
        }
        pthread_sigmask(SIG_SETMASK, &kept, NULL);
        if (started)
            return self;
    }
    if (self->wakeFd >= 0)
        close(self->wakeFd);
    if (self->doneFd >= 0)
        close(self->doneFd);
    delete self;
    return NULL;
}

void jobGone()
{
    if (--jobsOut == 0) {
        loopCancel(doneWatcher);
        doneWatcher = NULL;
    }
}

int jobsDone(void *);

int retryDone(void *)
{
    // The timer that fires here is the loop's to cancel: doneWatcher is
    // set anew.
    if (!(doneWatcher = loopAddReadWatcher(reader->doneFd, jobsDone, NULL))) {
        doneWatcher = loopAddTimer(1, retryDone, NULL);
        return 0;
    }
    return jobsDone(NULL);
}

int jobsDone(void *)
{
    std::vector<BigReadJob *> done;
    {
        // The thread runs below this one: preempted while it holds the lock,
        // it may wait long for a CPU. This thread, which others wait for,
        // looks again a millisecond later instead.
        std::unique_lock<std::mutex> lock(reader->mutex, std::try_to_lock);
        if (!lock) {
            loopCancel(doneWatcher);
            doneWatcher = loopAddTimer(1, retryDone, NULL);
            return 0;
        }
        drain(reader->doneFd);
        done.swap(reader->done);
    }
    for (BigReadJob *job : done) {
        ProxyClient *client = job->client;
        client->bigRead = NULL;
        client->parser.big.chunk->end = job->at;
        bool arrived = job->outcome > 0;
        delete job;
        jobGone();
        // May stop the client, whose record may then be gone.
        xmainBigReadEnded(client, arrived);
    }
    return 1;
}

} // namespace

bool bigReadHandOff(ProxyClient *client)
{
    BigPacket *packet = &client->parser.big;
    if (!bigReadOn || client->bigRead || !packet->chunk || !client->transport)
        return false;
    OutChunk *chunk = packet->chunk;
    size_t missing = packet->length - (size_t)(chunk->end - chunk->start);
    if (missing < handOffBytes)
        return false;
    if (!reader && !(reader = startReader()))
        return false;
    if (!doneWatcher && !(doneWatcher = loopAddReadWatcher(reader->doneFd, jobsDone, NULL)))
        return false;
    BigReadJob *job = new (std::nothrow)
        BigReadJob{client, client->transport->fd, chunk->end, missing, 0, false, false};
    bool taken = false;
    if (job) {
        // Not waiting for the thread (see jobsDone): the client is read here then.
        std::unique_lock<std::mutex> lock(reader->mutex, std::try_to_lock);
        try {
            if (lock) {
                reader->reading.push_back(job);
                taken = true;
            }
        } catch (const std::bad_alloc &) {
        }
    }
    if (!taken) {
        delete job;
        if (jobsOut == 0) {
            loopCancel(doneWatcher);
            doneWatcher = NULL;
        }
        return false;
    }
    jobsOut++;
    loopCancel(client->readOrder);
    client->readOrder = NULL;
    client->bigRead = job;
    wake(reader->wakeFd);
    return true;
}

void bigReadCancel(ProxyClient *client)
{
    BigReadJob *job = client->bigRead;
    if (!job)
        return;
    {
        std::unique_lock<std::mutex> lock(reader->mutex);
        auto &done = reader->done;
        bool finished = false;
        for (size_t i = 0; i < done.size(); i++)
            if (done[i] == job) {
                done.erase(done.begin() + (long)i);
                finished = true;
                break;
            }
        if (!finished) {
            job->cancelled = true;
            wake(reader->wakeFd);
            reader->dropped.wait(lock, [job] { return job->dropped; });
        }
    }
    client->bigRead = NULL;
    client->parser.big.chunk->end = job->at;
    delete job;
    jobGone();
}

size_t bigReadJobs()
{
    return jobsOut;
}
