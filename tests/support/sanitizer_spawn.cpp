// ThreadSanitizer runs only. Qt starts child processes with clone(CLONE_VM |
// CLONE_VFORK): the child runs on the parent's memory, its calls into the
// sanitizer's hooks land in the calling thread's own records, and from then
// on the sanitizer misses that thread's locks and joins and reports races
// that are none. In these runs a child is started by a real fork instead
// (the sanitizer knows fork; the child runs Qt's start-up code and then the
// program), with the same process descriptor handed back. Other builds do
// not compile any of this.
#if defined(__SANITIZE_THREAD__) && defined(__linux__)

#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdarg>

namespace {

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

}  // namespace

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t* parent_tid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* child_tid = va_arg(rest, pid_t*);
    va_end(rest);
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK)) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(fn(arg));
        }
        if (pid > 0 && (flags & CLONE_PIDFD)) {
            *reinterpret_cast<int*>(parent_tid) = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        }
        return pid;
    }
    static const auto real = reinterpret_cast<CloneFn>(::dlsym(RTLD_NEXT, "clone"));
    return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

#endif
