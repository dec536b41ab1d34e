// Sets that nobody waits in. The threads of a wait set complete the pipe
// reads bound to its events themselves, in place of the I/O thread; once no
// thread is left in the set, such a read must still complete when its data
// comes, as on Windows, where a program may look at Internal alone
// (HasOverlappedIoCompleted) or wait elsewhere. While waits in sets end, the
// I/O thread looks at every set now and then; a set found with sockets and
// without a thread at two looks in a row, with no wait between them, gives
// its sockets back to the I/O thread, and the next wait in it takes them again.
#pragma once

namespace winapi {

class WaitSet;

// No lock held: a wait in `set` has ended, so a look that found the set
// alone is no longer the first of two (WaitSet::Visited). When the looks have
// stopped and no thread is left in the set, starts them again.
void NoteSetWaitEnded(WaitSet& set);

}  // namespace winapi
