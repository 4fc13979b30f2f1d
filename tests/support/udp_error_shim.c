// Preloaded into a relay process by tests: a datagram whose payload is "LUMIVANE-TEST-ERRNO <n>"
// makes the receive call (recvfrom, recvmsg or recvmmsg) that reads it fail with errno <n>, as the
// kernel would on a bad day. Every
// other datagram passes unchanged; batched reads take one datagram at a time so that an injected
// error is never lost in the middle of a batch.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

static const char MAGIC[] = "LUMIVANE-TEST-ERRNO ";

static int injected_error(const struct msghdr* message, size_t length) {
    const size_t magic = sizeof MAGIC - 1;
    if (message->msg_iovlen < 1 || length <= magic || message->msg_iov[0].iov_len < length) {
        return 0;
    }
    const char* bytes = message->msg_iov[0].iov_base;
    if (memcmp(bytes, MAGIC, magic) != 0) {
        return 0;
    }
    char number[16] = {0};
    const size_t digits = length - magic < sizeof number - 1 ? length - magic : sizeof number - 1;
    memcpy(number, bytes + magic, digits);
    return atoi(number);
}

ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from,
                 socklen_t* from_size) {
    static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
    if (!real) {
        real = (ssize_t(*)(int, void*, size_t, int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT,
                                                                                        "recvfrom");
    }
    const ssize_t n = real(fd, buffer, size, flags, from, from_size);
    struct iovec vector = {buffer, size};
    struct msghdr message = {0};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const int error = n > 0 ? injected_error(&message, (size_t)n) : 0;
    if (error) {
        errno = error;
        return -1;
    }
    return n;
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    static ssize_t (*real)(int, struct msghdr*, int);
    if (!real) {
        real = (ssize_t(*)(int, struct msghdr*, int))dlsym(RTLD_NEXT, "recvmsg");
    }
    const ssize_t n = real(fd, message, flags);
    const int error = n > 0 ? injected_error(message, (size_t)n) : 0;
    if (error) {
        errno = error;
        return -1;
    }
    return n;
}

int recvmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags,
             struct timespec* timeout) {
    static int (*real)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
    if (!real) {
        real = (int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*))dlsym(
            RTLD_NEXT, "recvmmsg");
    }
    const int n = real(fd, messages, count > 0 ? 1 : 0, flags, timeout);
    const int error = n == 1 ? injected_error(&messages[0].msg_hdr, messages[0].msg_len) : 0;
    if (error) {
        errno = error;
        return -1;
    }
    return n;
}
