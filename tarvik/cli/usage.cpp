/*
 * Writes the fixed usage text to `out`; main calls it at the end of a run when showUsage is set.
 */
#include "cli/usage.h"

namespace tarvik {

void writeUsage(TextOutput& out) {
  out << "Usage: tarvik [-h|-?]\n"
         "       tarvik list\n"
         "       tarvik check SERVICE\n"
         "       tarvik call SERVICE CODE [i32 INT | s16 STR] ...\n"
         "Options:\n"
         "   i32: Write the integer INT into the send parcel.\n"
         "   s16: Write the UTF-16 string STR into the send parcel.\n";
}

}  // namespace tarvik
