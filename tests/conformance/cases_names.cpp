// Pipe names: after \\.\pipe\ any character, read as Windows reads a path
// ('/' is a separator, "." and ".." are steps, trailing dots and spaces go),
// each name that stays different its own pipe; a name that leaves the pipe
// directory, and a null name, are refused.
#include "pipe_support.h"

namespace conformance {
namespace {

struct NamePair {
    const wchar_t* first;
    const wchar_t* second;
    bool same;  // one pipe under both names
};

CaseResult NamesAsPaths() {
    const NamePair pairs[] = {
        {L"/x", L"\\x", true},      {L"//x", L"/x", true},     {L"/./x", L"/x", true},
        {L"/y/../x", L"/x", true},  {L".", L"", true},         {L" ", L"", true},
        {L"./x", L"/x", true},      {L"Name", L"nAME", true},  {L" /x", L"/x", false},
        {L"/", L"", false},         {L"%2Fx", L"/x", false},   {L"%25x", L"%x", false},
        {L"_x", L"/x", false},      {L"\x01", L"%01", false},  {L":x", L"*?<>|\"", false},
        {L"%5Cx", L"\\x", false},   {L"x\x7F", L"x%7F", false},
    };
    for (const NamePair& pair : pairs) {
        const std::wstring base = UniquePipeName();
        const std::wstring first = base + pair.first;
        const std::wstring second = base + pair.second;
        const std::string what = Text("the pair ", &pair - pairs + 1);
        OwnedHandle a(CreateServerEnd(first, 1));
        EXPECT_TRUE(Text(what, ": CreateNamedPipeW of the first name failed with ", GetLastError()), a.Valid());
        OwnedHandle b(CreateServerEnd(second, 1));
        if (pair.same) {
            EXPECT_EQ(what + ": a second instance under the same name", ERROR_PIPE_BUSY,
                      b.Valid() ? 0 : GetLastError());
            continue;
        }
        EXPECT_TRUE(Text(what, ": CreateNamedPipeW of the second name failed with ", GetLastError()), b.Valid());
        ClientOpen client = OpenClientEnd(second);
        EXPECT_TRUE(what + ": " + client.failure, client.handle.Valid());
        AsyncIo connect;
        EXPECT_EQ(what + ": the second name's client is the second instance's", ERROR_PIPE_CONNECTED,
                  connect.StartConnect(b.Get()));
    }
    return "";
}

CaseResult NamesBeyondThePipes() {
    const std::wstring prefix = L"\\\\.\\pipe\\";
    for (const wchar_t* tail : {L"..", L"../x", L"..\\x", L"x/../.."}) {
        OwnedHandle server(CreateServerEnd(prefix + tail));
        EXPECT_EQ("CreateNamedPipeW of a name beyond the pipes", ERROR_INVALID_NAME,
                  server.Valid() ? 0 : GetLastError());
    }
    ClientOpen client = OpenClientEnd(prefix + L"../x");
    EXPECT_EQ("CreateFileW of a name beyond the pipes", ERROR_FILE_NOT_FOUND, client.error);
    OwnedHandle null(CreateNamedPipeW(nullptr, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 256, 256, 0, nullptr));
    EXPECT_EQ("CreateNamedPipeW of a null name", ERROR_PATH_NOT_FOUND, null.Valid() ? 0 : GetLastError());
    OwnedHandle nullOpen(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ("CreateFileW of a null name", ERROR_PATH_NOT_FOUND, nullOpen.Valid() ? 0 : GetLastError());
    return "";
}

}  // namespace

std::vector<Case> NameCases() {
    return {
        {"name.read_as_paths", NamesAsPaths},
        {"name.beyond_the_pipes_and_null", NamesBeyondThePipes},
    };
}

}  // namespace conformance
