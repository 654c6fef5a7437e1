// Prints security as the system sees it, for the installer test. `kelvo-secprobe PATH` reads the
// rights a file or folder has; `kelvo-secprobe --sddl TEXT` reads a descriptor written as text.
// Lines: "owner SID", "protected 0|1" (whether the access list takes nothing from the folder
// above), then one line per entry of the access list, "allow SID MASK" or "deny SID MASK" (MASK
// in hex), or "no list" when there is none (everyone may do everything). Exit code 0, or 1 with
// the failure on standard error.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

std::string SidText(PSID sid) {
    char* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidA(sid, &text))
        return "?";
    std::string result = text;
    LocalFree(text);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const bool text = argc == 3 && std::string(argv[1]) == "--sddl";
    if (argc != 2 && !text) {
        std::fprintf(stderr, "usage: kelvo-secprobe PATH | --sddl TEXT\n");
        return 2;
    }
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (text) {
        BOOL defaulted = FALSE;
        BOOL present = FALSE;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(argv[2], SDDL_REVISION_1,
                                                                  &descriptor, nullptr) ||
            !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
            !GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted)) {
            std::fprintf(stderr, "no descriptor in \"%s\": %lu\n", argv[2], GetLastError());
            return 1;
        }
    } else {
        const DWORD rc = GetNamedSecurityInfoA(
            argv[1], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
            nullptr, &list, nullptr, &descriptor);
        if (rc != ERROR_SUCCESS) {
            std::fprintf(stderr, "GetNamedSecurityInfo(%s) failed: %lu\n", argv[1], rc);
            return 1;
        }
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::printf("owner %s\n", SidText(owner).c_str());
    std::printf("protected %d\n", (control & SE_DACL_PROTECTED) != 0 ? 1 : 0);
    if (list == nullptr) {
        std::printf("no list\n");
    } else {
        for (DWORD i = 0; i < list->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(list, i, &entry))
                continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
                std::printf("allow %s 0x%08lx\n", SidText(&allowed->SidStart).c_str(),
                            allowed->Mask);
            } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
                auto* denied = static_cast<ACCESS_DENIED_ACE*>(entry);
                std::printf("deny %s 0x%08lx\n", SidText(&denied->SidStart).c_str(), denied->Mask);
            } else {
                std::printf("other %u\n", static_cast<unsigned>(header->AceType));
            }
        }
    }
    LocalFree(descriptor);
    return 0;
}
