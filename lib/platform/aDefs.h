// Model names of the Quorvanta modules.
//
// A model code is the kind of module, reported by every module and used as
// the low byte of its USB product identifier. Pure look-up; any thread.
#pragma once

// Short name of the model (letters and digits, at most 13 characters), or
// "Unknown" for a code without one. A static text; never freed.
const char* aDefs_GetModelName(unsigned model);
