// Single bytes of a file stream, over each host's whole transfers.
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

int ReadStreamByte(FileStream* stream) {
    uint8_t byte;
    return ReadStream(stream, &byte, 1) == 1 ? byte : -1;
}

int WriteStreamByte(FileStream* stream, uint8_t byte) {
    return WriteStream(stream, &byte, 1) == 1 ? 0 : -1;
}
