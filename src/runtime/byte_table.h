// BYTE_TABLE(rule) is the row list of a table that is indexed by a byte: rule(0), ..., rule(255).
#pragma once

#define BYTE_ROWS_4(rule, n) rule(n), rule(n + 1), rule(n + 2), rule(n + 3)
#define BYTE_ROWS_16(rule, n) \
    BYTE_ROWS_4(rule, n), BYTE_ROWS_4(rule, n + 4), BYTE_ROWS_4(rule, n + 8), BYTE_ROWS_4(rule, n + 12)
#define BYTE_ROWS_64(rule, n) \
    BYTE_ROWS_16(rule, n), BYTE_ROWS_16(rule, n + 16), BYTE_ROWS_16(rule, n + 32), BYTE_ROWS_16(rule, n + 48)
#define BYTE_TABLE(rule) BYTE_ROWS_64(rule, 0), BYTE_ROWS_64(rule, 64), BYTE_ROWS_64(rule, 128), BYTE_ROWS_64(rule, 192)
