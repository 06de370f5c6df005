/*
 * Isochronous transfers through usbfs, run in the test guest against the
 * simulated device whose isochronous IN endpoint gives back, packet for
 * packet, what its OUT endpoint received. Claims interface 1, selects its
 * alternate setting 1, then in each round submits OUT transfers with packets
 * of varied lengths (full, short and empty ones), reaps them, submits as many
 * IN transfers with full-size slots and checks that every IN packet comes back
 * with the length and the bytes of its OUT packet.
 *
 *   usbfs_iso /dev/bus/usb/BBB/DDD
 *
 * Prints one line starting "ISO OK" and exits 0, or "ISO FAIL: <reason>" and 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum {
    kInterface = 1,
    kAlternate = 1,
    kEndpointIn = 0x84,
    kEndpointOut = 0x05,
    kMaxPacket = 192,
    kPackets = 24,
    kInFlight = 2, /* transfers submitted together each way */
    kRounds = 4,
    kReapMs = 20000,
};

/* Packet lengths of the OUT transfers, turned by round and transfer. */
static const unsigned kLengths[] = {192, 1, 0, 100, 192, 0, 0, 57, 191, 13, 2, 192,
                                    0,   64, 65, 128, 0, 7, 192, 3, 150, 0, 96, 11};

static void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    printf("ISO FAIL: ");
    vprintf(format, args);
    printf("\n");
    va_end(args);
    exit(1);
}

struct Transfer {
    struct usbdevfs_urb* urb;
    unsigned char* buffer;
    unsigned lengths[kPackets]; /* OUT: the packet lengths sent */
};

static struct usbdevfs_urb* newUrb(unsigned char endpoint, unsigned char* buffer, const unsigned* lengths)
{
    struct usbdevfs_urb* urb =
        calloc(1, sizeof *urb + kPackets * sizeof(struct usbdevfs_iso_packet_desc));
    if (urb == NULL)
        fail("out of memory");
    urb->type = USBDEVFS_URB_TYPE_ISO;
    urb->endpoint = endpoint;
    urb->flags = USBDEVFS_URB_ISO_ASAP;
    urb->buffer = buffer;
    urb->number_of_packets = kPackets;
    int total = 0;
    for (int i = 0; i < kPackets; ++i) {
        urb->iso_frame_desc[i].length = lengths[i];
        total += (int)lengths[i];
    }
    urb->buffer_length = total;
    return urb;
}

/* Waits for one finished transfer and takes it back. */
static struct usbdevfs_urb* reap(int fd)
{
    for (;;) {
        struct usbdevfs_urb* done = NULL;
        if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == 0)
            return done;
        if (errno != EAGAIN)
            fail("reaping: %s", strerror(errno));
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, kReapMs);
        if (n == 0)
            fail("no transfer finished within %d ms", kReapMs);
        if (n < 0 && errno != EINTR)
            fail("poll: %s", strerror(errno));
    }
}

/* Submits the transfers, then reaps them in the order they went. */
static void run(int fd, struct Transfer* t, const char* what)
{
    for (int k = 0; k < kInFlight; ++k)
        if (ioctl(fd, USBDEVFS_SUBMITURB, t[k].urb) != 0)
            fail("submitting %s transfer %d: %s", what, k, strerror(errno));
    for (int k = 0; k < kInFlight; ++k) {
        struct usbdevfs_urb* done = reap(fd);
        if (done != t[k].urb)
            fail("%s transfer %d finished out of order", what, k);
        if (done->status != 0)
            fail("%s transfer %d ended with status %d", what, k, done->status);
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: usbfs_iso /dev/bus/usb/BBB/DDD\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    int fd = open(argv[1], O_RDWR);
    if (fd < 0)
        fail("opening %s: %s", argv[1], strerror(errno));
    unsigned interface = kInterface;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0)
        fail("claiming interface %d: %s", kInterface, strerror(errno));
    struct usbdevfs_setinterface setting = {kInterface, kAlternate};
    if (ioctl(fd, USBDEVFS_SETINTERFACE, &setting) != 0)
        fail("selecting alternate setting %d: %s", kAlternate, strerror(errno));

    unsigned slots[kPackets];
    for (int i = 0; i < kPackets; ++i)
        slots[i] = kMaxPacket;
    unsigned long bytes = 0, packets = 0, empty = 0, shortOnes = 0;
    for (int round = 0; round < kRounds; ++round) {
        struct Transfer out[kInFlight], in[kInFlight];
        for (int k = 0; k < kInFlight; ++k) {
            struct Transfer* t = &out[k];
            unsigned total = 0;
            for (int i = 0; i < kPackets; ++i) {
                t->lengths[i] = kLengths[(i + 5 * round + 11 * k) % kPackets];
                total += t->lengths[i];
            }
            t->buffer = malloc(total + 1);
            if (t->buffer == NULL)
                fail("out of memory");
            for (unsigned b = 0; b < total; ++b)
                t->buffer[b] = (unsigned char)(b * 7 + round * 31 + k * 101 + (b >> 8));
            t->urb = newUrb(kEndpointOut, t->buffer, t->lengths);
            in[k].buffer = calloc(kPackets, kMaxPacket);
            if (in[k].buffer == NULL)
                fail("out of memory");
            in[k].urb = newUrb(kEndpointIn, in[k].buffer, slots);
        }
        run(fd, out, "OUT");
        for (int k = 0; k < kInFlight; ++k)
            for (int i = 0; i < kPackets; ++i) {
                const struct usbdevfs_iso_packet_desc* p = &out[k].urb->iso_frame_desc[i];
                if (p->status != 0 || p->actual_length != out[k].lengths[i])
                    fail("round %d OUT transfer %d packet %d: status %d, %u of %u bytes sent", round, k, i,
                         p->status, p->actual_length, out[k].lengths[i]);
            }
        run(fd, in, "IN");
        for (int k = 0; k < kInFlight; ++k) {
            unsigned sent = 0;
            for (int i = 0; i < kPackets; ++i) {
                const struct usbdevfs_iso_packet_desc* p = &in[k].urb->iso_frame_desc[i];
                const unsigned want = out[k].lengths[i];
                if (p->status != 0 || p->actual_length != want)
                    fail("round %d IN transfer %d packet %d: status %d, %u bytes where %u were sent", round, k, i,
                         p->status, p->actual_length, want);
                if (memcmp(in[k].buffer + i * kMaxPacket, out[k].buffer + sent, want) != 0)
                    fail("round %d IN transfer %d packet %d: the %u bytes differ from those sent", round, k, i, want);
                sent += want;
                bytes += want;
                ++packets;
                empty += want == 0;
                shortOnes += want > 0 && want < kMaxPacket;
            }
            free(out[k].urb);
            free(out[k].buffer);
            free(in[k].urb);
            free(in[k].buffer);
        }
    }
    if (ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface) != 0)
        fail("releasing interface %d: %s", kInterface, strerror(errno));
    close(fd);
    printf("ISO OK: %lu packets (%lu short, %lu empty), %lu bytes each way\n", packets, shortOnes, empty, bytes);
    return 0;
}
