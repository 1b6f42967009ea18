// File streams over DOS file handles, unbuffered, in a few static slots.
#include "platform/dos/dos.h"
#include "platform/platform.h"

struct FileStream {
    uint16_t handle;
    uint8_t open;
    uint8_t failed;  // 0, 1, or StreamFailedFull for a write the disk had no room for
};

enum { StreamFailedFull = 2 };

int StreamFull(FileStream* stream) {
    return stream->failed == StreamFailedFull;
}

// The program never holds more than a few files at once.
enum { StreamSlots = 6 };
static FileStream Streams[StreamSlots];

static uint16_t NearAddress(const void* p) {
    return (uint16_t)(uintptr_t)p;
}

static int SameText(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

FileStream* OpenStream(const char* path, const char* mode) {
    FileStream* stream = 0;
    for (int i = 0; i < StreamSlots; ++i) {
        if (!Streams[i].open) {
            stream = &Streams[i];
            break;
        }
    }
    if (stream == 0)
        return 0;
    Registers r;
    PrepareRegisters(&r);
    r.edx = NearAddress(path);
    if (SameText(mode, "rb")) {
        r.ax = 0x3D00;
    } else if (SameText(mode, "r+b")) {
        r.ax = 0x3D02;
    } else if (SameText(mode, "wb") || SameText(mode, "w")) {
        r.ah = 0x3C;  // creates the file or cuts it to nothing
    } else if (SameText(mode, "wbx")) {
        r.ah = 0x5B;  // fails when the file exists
    } else {
        return 0;
    }
    if (CallDos(&r))
        return 0;
    stream->handle = r.ax;
    stream->open = 1;
    stream->failed = 0;
    return stream;
}

// The streams are unbuffered: every read and write is a DOS call, so the
// buffer is not needed and the data segment keeps its space.
int SetStreamBuffer(FileStream*, uint8_t*, uint16_t) {
    return 0;
}

// DOS moves at most 65,535 bytes per call; a data-segment buffer is smaller
// than that anyway, so whole chunks of 32 KB are plenty.
enum { ChunkLimit = 0x8000 };

static uint32_t TransferStream(FileStream* stream, uint8_t function, uint8_t* bytes,
                               uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        uint32_t chunk = length - done;
        if (chunk > ChunkLimit)
            chunk = ChunkLimit;
        Registers r;
        PrepareRegisters(&r);
        r.ah = function;
        r.bx = stream->handle;
        r.cx = (uint16_t)chunk;
        r.edx = NearAddress(bytes + done);
        if (CallDos(&r)) {
            stream->failed = 1;
            break;
        }
        done += r.ax;
        if (r.ax != chunk) {
            // A short write means a full disk; a short read the end of file.
            if (function == 0x40)
                stream->failed = StreamFailedFull;
            break;
        }
    }
    return done;
}

uint32_t ReadStream(FileStream* stream, void* buffer, uint32_t length) {
    return TransferStream(stream, 0x3F, (uint8_t*)buffer, length);
}

// A write of zero bytes would cut the file at the current position, so none
// is ever made.
uint32_t WriteStream(FileStream* stream, const void* buffer, uint32_t length) {
    return TransferStream(stream, 0x40, (uint8_t*)buffer, length);
}

int ReadStreamByte(FileStream* stream) {
    uint8_t byte;
    return ReadStream(stream, &byte, 1) == 1 ? byte : -1;
}

int WriteStreamByte(FileStream* stream, uint8_t byte) {
    return WriteStream(stream, &byte, 1) == 1 ? 0 : -1;
}

static int MovePointer(FileStream* stream, int32_t offset, uint8_t origin, int32_t* position) {
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x42;
    r.al = origin;
    r.bx = stream->handle;
    r.cx = (uint16_t)((uint32_t)offset >> 16);
    r.dx = (uint16_t)offset;
    if (CallDos(&r))
        return -1;
    *position = (int32_t)(((uint32_t)r.dx << 16) | r.ax);
    return 0;
}

int SeekStream(FileStream* stream, int32_t offset, int origin) {
    int32_t position;
    return MovePointer(stream, offset, (uint8_t)origin, &position);
}

int32_t StreamPosition32(FileStream* stream) {
    int32_t position;
    return MovePointer(stream, 0, SeekFromCurrent, &position) == 0 ? position : -1;
}

void RewindStream(FileStream* stream) {
    SeekStream(stream, 0, SeekFromStart);
    stream->failed = 0;
}

// Commit File writes DOS's buffers and the directory entry out. Where DOS
// lacks it, closing a duplicate of the handle does the same.
int SyncStream(FileStream* stream) {
    if (stream->failed)
        return -1;
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x68;
    r.bx = stream->handle;
    if (!CallDos(&r))
        return 0;
    PrepareRegisters(&r);
    r.ah = 0x45;
    r.bx = stream->handle;
    if (CallDos(&r))
        return -1;
    uint16_t duplicate = r.ax;
    PrepareRegisters(&r);
    r.ah = 0x3E;
    r.bx = duplicate;
    return CallDos(&r) ? -1 : 0;
}

// A stream closed twice must not close whatever file now has its handle.
int CloseStream(FileStream* stream) {
    if (!stream->open)
        return -1;
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x3E;
    r.bx = stream->handle;
    int failed = CallDos(&r) || stream->failed;
    stream->open = 0;
    return failed ? -1 : 0;
}

void CloseAllStreams() {
    for (int i = 0; i < StreamSlots; ++i) {
        if (Streams[i].open)
            CloseStream(&Streams[i]);
    }
}

int DeleteFile(const char* path) {
    Registers r;
    return CallDosWith(&r, 0x4100, (uint16_t)NearAddress(path)) ? -1 : 0;
}

// Find First, with every attribute a name can carry: a hidden file or a
// directory of that name blocks the name as much as a plain file does. It
// leaves its answer in the transfer area, the prefix's command-line tail,
// which start-up has copied before anything runs.
int FileExists(const char* path) {
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x4E;
    r.cx = 0x17;
    r.edx = NearAddress(path);
    return !CallDos(&r);
}

const char* TypedHostPathOf(const char* path) {
    return HostPathOf(path);
}

const char* HostPathOf(const char* path) {
    return path;
}
