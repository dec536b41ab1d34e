// Owning wrappers of kernel handles and events.
#include "w32/handles.h"

#include "last_error.h"

namespace w32 {

namespace {

bool IsValidHandle(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The copy is a second handle to the same kernel object with the same access, so an event set
// through one wrapper is seen through the other.
HANDLE DuplicateOrThrow(HANDLE source) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        throw ExWin32Error("CHandle::CHandle(CHandle const& other)");
    }
    return copy;
}

HANDLE CreateEventOrThrow(BOOL manualReset) {
    HANDLE h = ::CreateEventW(nullptr, manualReset, FALSE, nullptr);
    if (h == nullptr) {
        throw ExWin32Error("CreateEventW");
    }
    return h;
}

}  // namespace

CHandle::CHandle() : handle(nullptr) {}

CHandle::CHandle(HANDLE h) : handle(h) {}

CHandle::CHandle(const CHandle& other) : handle(nullptr) {
    handle = DuplicateOrThrow(other.handle);
}

CHandle& CHandle::operator=(const CHandle& other) {
    if (this != &other) {
        // When the duplication below throws, the old handle is already closed and this object
        // holds none, so its destructor has nothing to close twice.
        Close();
        handle = DuplicateOrThrow(other.handle);
    }
    return *this;
}

CHandle::~CHandle() {
    // Not virtual dispatch: a subclass is already gone here.
    CHandle::Close();
}

void CHandle::Close() {
    if (IsValidHandle(handle)) {
        CLastErrorKeeper keep;
        ::CloseHandle(handle);
        // A second Close, or the destructor after an explicit one, finds no handle here and does
        // nothing.
        handle = INVALID_HANDLE_VALUE;
    }
}

bool CHandle::IsValid() const {
    return IsValidHandle(handle);
}

HANDLE CHandle::Get() const {
    return handle;
}

// Ownership of h passes in unchecked. It must not be the handle already held, since Close ends
// that one before h is stored.
void CHandle::Attach(HANDLE h) {
    Close();
    handle = h;
}

void CEvent::SetEvent() {
    if (!::SetEvent(handle)) {
        throw ExWin32Error("CEvent::SetEvent()");
    }
}

CAutoResetEvent::CAutoResetEvent() {
    // If this throws, the base is already built with a null handle, and its destructor closes
    // nothing.
    handle = CreateEventOrThrow(FALSE);
}

CManualResetEvent::CManualResetEvent() {
    handle = CreateEventOrThrow(TRUE);
}

}  // namespace w32
