// birchwick: a console client of ashgrove's named pipe.
#include "client.h"

#include "w32/console.h"

#include <iostream>

int main() {
    w32::PrepareConsole();
    w32::CHandle pipe;
    w32::CHandle reader;
    try {
        client::OpenPipe(pipe);
        reader.Attach(::CreateThread(nullptr, 0, client::ReaderLoopFunc, pipe.Get(), 0, nullptr));
        client::WriteMenu();
        client::RunConsoleLoop(std::cin, pipe, reader);
        reader.Close();
        pipe.Close();
    } catch (const std::exception& e) {
        // The reader may still be blocked on the pipe: closing it ends that read.
        reader.Close();
        pipe.Close();
        w32::WriteLine(e.what());
    }
    return 0;
}
