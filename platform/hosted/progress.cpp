// The progress line where standard output cannot overwrite a line (a file,
// a pipe): a whole line of its own, at most one per ten per cent.
#include "platform/hosted/hosted.h"

int ProgressLineDue(const char* text, size_t length, int* last, size_t* end) {
    *end = length;
    while (*end > 0 && (text[*end - 1] == '\r' || text[*end - 1] == ' '))
        --*end;
    size_t digits = *end;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9')
        --digits;
    int value = -1;
    if (digits < *end && *end - digits <= 3) {
        value = 0;
        for (size_t i = digits; i < *end; ++i)
            value = value * 10 + (text[i] - '0');
    }
    if (value >= 0 && *last >= 0 && value < *last + 10 && !(value == 100 && *last != 100))
        return 0;
    *last = value;
    return 1;
}
