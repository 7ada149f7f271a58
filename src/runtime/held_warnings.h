// A warning handler can free the text that an op is reading. An op that cannot afford a copy holds its warnings back
// between these two calls, which open and close a scope; they are given when the scope around that one unwinds, or
// as soon as a die leaves the op.
#pragma once

// Whether giving a warning now could run script code: a warning handler, or a tied error stream.
bool warnings_may_run_code();

void begin_holding_warnings();
void end_holding_warnings();
