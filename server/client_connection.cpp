// Connection slots start free, with their event and OVERLAPPED ready.
#include "client_connection.h"

CClientConnection::CClientConnection() {
    ZeroMemory(&overlapped, sizeof overlapped);
    overlapped.hEvent = event.Get();
}
