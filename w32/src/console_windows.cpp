// Console set-up on Windows: the C runtime's stdout keeps no orientation, so
// the synced narrow and wide streams already share it in order.
#include "w32/console.h"

namespace w32 {

void PrepareConsole() {}

}  // namespace w32
