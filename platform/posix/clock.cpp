// The local date and time of day, for directory entries.
#include <time.h>

#include "platform/platform.h"

uint32_t FileDateTime() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || local.tm_year < 80)
        return (uint32_t)(1 << 5 | 1) << 16;  // 1 January 1980, midnight
    uint16_t date = (uint16_t)((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    uint16_t time = (uint16_t)(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    return (uint32_t)date << 16 | time;
}
