/*
 * SCSI commands the disk of the simulated USB stick refuses, sent through
 * SG_IO in the test guest, so that its CHECK CONDITION and the sense data
 * the kernel's usb-storage fetches for it (REQUEST SENSE) travel the whole
 * road back. Each refused command must end in CHECK CONDITION with the
 * expected sense key and code; a command it knows must then pass.
 *
 *   scsi_sense /dev/sdX BLOCKS
 *
 * Prints one line starting "SENSE OK" and exits 0, or "SENSE FAIL: <reason>" and 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum { kCheckCondition = 0x02, kIllegalRequest = 0x05 };

struct Case {
    const char* name;
    unsigned char cdb[16];
    unsigned char cdbLength;
    unsigned dataIn;
    unsigned char asc; /* 0: the command must pass */
};

static int fd;

static int run(const struct Case* c)
{
    unsigned char data[512];
    unsigned char sense[32];
    struct sg_io_hdr io;
    memset(&io, 0, sizeof io);
    memset(sense, 0, sizeof sense);
    io.interface_id = 'S';
    io.cmdp = (unsigned char*)c->cdb;
    io.cmd_len = c->cdbLength;
    io.dxfer_direction = c->dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    io.dxferp = data;
    io.dxfer_len = c->dataIn;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    io.timeout = 20000;
    if (ioctl(fd, SG_IO, &io) != 0) {
        printf("SENSE FAIL: %s: SG_IO: %s\n", c->name, strerror(errno));
        return 0;
    }
    if (c->asc == 0) {
        if (io.status != 0 || io.host_status != 0 || io.driver_status != 0) {
            printf("SENSE FAIL: %s: status %d, host %d, driver %d\n", c->name, io.status, io.host_status,
                   io.driver_status);
            return 0;
        }
        return 1;
    }
    /* Fixed-format sense: key in byte 2, additional sense code in byte 12. */
    if (io.status != kCheckCondition || io.sb_len_wr < 13 || (sense[2] & 0x0f) != kIllegalRequest ||
        sense[12] != c->asc) {
        printf("SENSE FAIL: %s: status %d, %d sense bytes, key %d, code 0x%02x (wanted CHECK CONDITION, "
               "key %d, code 0x%02x)\n",
               c->name, io.status, io.sb_len_wr, sense[2] & 0x0f, sense[12], kIllegalRequest, c->asc);
        return 0;
    }
    return 1;
}

static void setLba(unsigned char* cdb, unsigned long lba)
{
    cdb[2] = (unsigned char)(lba >> 24);
    cdb[3] = (unsigned char)(lba >> 16);
    cdb[4] = (unsigned char)(lba >> 8);
    cdb[5] = (unsigned char)lba;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: scsi_sense /dev/sdX BLOCKS\n");
        return 2;
    }
    const unsigned long blocks = strtoul(argv[2], NULL, 10);
    fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        printf("SENSE FAIL: opening %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    struct Case cases[] = {
        {"READ CAPACITY(16)", {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 16, 32, 0x20},
        {"INQUIRY of a vital product data page", {0x12, 0x01, 0x80, 0, 255, 0}, 6, 255, 0x24},
        {"READ(10) past the end", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 10, 512, 0x21},
        {"MODE SENSE(6) of an unknown page", {0x1a, 0, 0x1c, 0, 192, 0}, 6, 192, 0x24},
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 6, 0, 0},
        {"READ(10) of the last block", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 10, 512, 0},
    };
    setLba(cases[2].cdb, blocks);
    setLba(cases[5].cdb, blocks - 1);
    const unsigned n = sizeof cases / sizeof cases[0];
    unsigned refused = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (!run(&cases[i]))
            return 1;
        refused += cases[i].asc != 0;
    }
    close(fd);
    printf("SENSE OK: %u refused commands ended in CHECK CONDITION with their sense, %u passed\n", refused,
           n - refused);
    return 0;
}
