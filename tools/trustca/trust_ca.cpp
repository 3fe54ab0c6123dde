// vozari-trust-ca FILE.der: adds one DER certificate to the LocalMachine ROOT store.
// Exit status 0 when the store holds it afterwards.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

// Reads the whole file into memory, then opens the store and hands the bytes over in one call.
// Status 2 means wrong usage, 1 a step that failed and was named on stderr.
int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vozari-trust-ca FILE.der\n");
        return 2;
    }
    FILE* f = _wfopen(argv[1], L"rb");
    if (!f) {
        std::fprintf(stderr, "cannot open the certificate file\n");
        return 1;
    }
    std::vector<BYTE> der;
    BYTE buffer[4096];
    // A 5000-byte file arrives as 4096 and then 904 bytes; the next read gives 0 and ends the
    // loop.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) der.insert(der.end(), buffer, buffer + n);
    std::fclose(f);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store) {
        std::fprintf(stderr, "CertOpenStore failed (%lu)\n", GetLastError());
        return 1;
    }
    // Replacing lets a second run with the same certificate succeed instead of failing on the
    // duplicate.
    BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Taken before the store is closed, since that call may overwrite the thread's last error.
    DWORD error = ok ? 0 : GetLastError();
    CertCloseStore(store, 0);
    if (!ok) {
        std::fprintf(stderr, "CertAddEncodedCertificateToStore failed (%lu)\n", error);
        return 1;
    }
    return 0;
}
