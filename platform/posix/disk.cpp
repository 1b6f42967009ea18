// The disk services on Linux: absolute sector transfers, the BIOS services
// by cylinder, head and sector, and the free-space query.
#include <errno.h>
#include <linux/fd.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

// Whole transfers only: a short or failed one is a failure. They address
// the whole medium, whatever its boot sector states.
int TransferSectors(int write, uint8_t drive, uint32_t first, uint32_t count, uint8_t* buffer) {
    if (count == 0 || first >= DiskSectors || count > DiskSectors - first)
        return -1;
    FlushConsoleText();
    NoteReinsertPrompt(0);
    int fd = FloppyDescriptor(drive);
    if (fd >= 0 && write) {
        CheckHoldersBeforeWrite(drive, 1);
        fd = FloppyDescriptor(drive);
    }
    if (fd < 0)
        return -1;
    // Restoring into an image: the copy reads as the floppy did, its
    // unreadable sectors included, until they are written.
    if (OutputImage != 0 && !write && ImageCopyUnreadable(first, count)) {
        NoteFailure(DriveLabel(drive), strerror(EIO));
        return -1;
    }
    size_t length = (size_t)count * SectorSize;
    off_t offset = (off_t)first * SectorSize;
    // A write that fails may still have reached the disk.
    if (write)
        FloppyWritten = 1;
    size_t done = 0;
    while (done < length) {
        ssize_t moved = write ? pwrite(fd, buffer + done, length - done, offset + done)
                              : pread(fd, buffer + done, length - done, offset + done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0) {
            NoteFailure(OutputImage != 0 && write ? OutputImage : DriveLabel(drive),
                        strerror(moved < 0 ? errno : EIO));
            return -1;
        }
        done += (size_t)moved;
    }
    if (write && OutputImage != 0)
        NoteImageCopyWritten(first, count);
    ClearFailureNote();
    return 0;
}

int AbsoluteRead(uint8_t drive, uint16_t count, uint32_t firstSector, void* buffer) {
    return TransferSectors(0, drive, firstSector, count, (uint8_t*)buffer);
}

int AbsoluteWrite(uint8_t drive, uint16_t count, uint32_t firstSector, const void* buffer) {
    return TransferSectors(1, drive, firstSector, count, (uint8_t*)buffer);
}

int SyncDisk(uint8_t drive) {
    FlushConsoleText();
    int fd = FloppyDescriptor(drive);
    if (fd < 0)
        return -1;
    return fdatasync(fd) == 0 ? 0 : -1;
}

uint8_t* TransferWindow(uint8_t* area, uint32_t, uint32_t) {
    return area;
}

// Every reset is a durability point: what was written before it is on the
// medium once it succeeds.
uint8_t BiosReset(uint8_t drive) {
    FlushConsoleText();
    int fd = FloppyDescriptor(drive);
    if (fd < 0)
        return BiosNotReady;
    if (fdatasync(fd) != 0)
        return BiosNotReady;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return BiosNotReady;
    if (S_ISBLK(info.st_mode)) {
        // The floppy driver keeps its own track buffer; other block devices
        // (a USB drive) have none and refuse the request.
        if (ioctl(fd, FDFLUSH) != 0 && errno != ENOTTY && errno != EINVAL)
            return BiosNotReady;
        uint8_t probe[SectorSize];
        if (TransferSectors(0, drive, 0, 1, probe) != 0)
            return BiosNotReady;
    }
    return 0;
}

// Drive C:'s alone: the floppy's free space is the core's to count (its
// own files, fat/ownfiles.h).
void GetDiskFreeSpace(uint8_t drive, DiskFreeSpace* space) {
    NoticeBreak();
    space->sectorsPerCluster = 0xFFFF;
    space->availableClusters = 0;
    space->bytesPerSector = 0;
    space->totalClusters = 0;
    if (drive == 3)
        GetCaptureFolderSpace(space);
}

void PrepareForDiskChange() {
    // Securing asks again only when the disk put in did not show the small
    // volume it wrote: the user hears why, as restoring tells its own.
    static int asked;
    if (RunModeFlag == 'j' && asked++ != 0)
        PrintInColour(ColourYellow, "\r\n The disk in the drive is not the one being secured.\r\n");
    NoteReinsertPrompt(1);
}
