/* Adds a certificate to the current user's ROOT store, or with --remove takes it out again: how
 * the TLS tests make a wine prefix trust their test root. A test program only: the library
 * itself trusts nothing but the system's stores.
 *
 * An addition first takes out every certificate of the same subject, left by a run that ended
 * before it could remove its own: wine's chain engine takes the first root of the issuer's name
 * it finds and does not try another, so a stale one fails the chain (signature not valid). The
 * store is the registry's itself: wine's ROOT system store does not keep a deletion.
 *
 * Usage: trust_root [--remove] FILE     (FILE: one certificate, PEM or DER)
 * Its last line says what it did; exit status 0 on success. (Real Windows asks the user to
 * confirm an addition to this store; wine does not.) */
/* windows.h first. */
/* clang-format off */
#include <windows.h>
#include <wincrypt.h>
/* clang-format on */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Certificates of more than this are not what a test root looks like. */
#define MAX_FILE (64 * 1024)

static int Fail(const char* what)
{
    printf("trust_root: %s (error %lu)\n", what, (unsigned long)GetLastError());
    return 1;
}

int main(int argc, char** argv)
{
    int removing = argc == 3 && strcmp(argv[1], "--remove") == 0;
    const char* path = argc == 2 ? argv[1] : removing ? argv[2] : NULL;
    static BYTE file[MAX_FILE];
    static BYTE der[MAX_FILE];
    DWORD fileSize;
    DWORD derSize = sizeof der;
    FILE* in;
    PCCERT_CONTEXT cert;
    HCERTSTORE store;
    char subject[256];
    int status = 0;

    if (path == NULL) {
        printf("usage: trust_root [--remove] FILE\n");
        return 2;
    }
    in = fopen(path, "rb");
    if (in == NULL) {
        printf("trust_root: cannot open %s\n", path);
        return 1;
    }
    fileSize = (DWORD)fread(file, 1, sizeof file, in);
    fclose(in);
    if (fileSize == 0 || fileSize == sizeof file) {
        printf("trust_root: %s is empty or too large\n", path);
        return 1;
    }
    /* PEM: the base64 between the first BEGIN and END lines; otherwise the file is DER. */
    if (fileSize > 10 && memcmp(file, "-----BEGIN", 10) == 0) {
        if (!CryptStringToBinaryA((const char*)file, fileSize, CRYPT_STRING_BASE64HEADER, der,
                                  &derSize, NULL, NULL)) {
            return Fail("not a PEM certificate");
        }
    } else {
        memcpy(der, file, fileSize);
        derSize = fileSize;
    }
    cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, derSize);
    if (cert == NULL) {
        return Fail("not a certificate");
    }
    CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                   sizeof subject);
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                          L"ROOT");
    if (store == NULL) {
        CertFreeCertificateContext(cert);
        return Fail("cannot open the current user's ROOT store");
    }
    if (!removing) {
        PCCERT_CONTEXT stale;
        while (
            (stale = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                                &cert->pCertInfo->Subject, NULL)) != NULL) {
            if (!CertDeleteCertificateFromStore(stale)) {
                CertCloseStore(store, 0);
                CertFreeCertificateContext(cert);
                return Fail("cannot remove an earlier certificate of the same subject");
            }
            printf("trust_root: removed an earlier %s\n", subject);
        }
        if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
            status = Fail("cannot add the certificate");
        } else {
            printf("trust_root: trusted %s\n", subject);
        }
    } else {
        /* Every copy: the deletion frees the context it is given. */
        PCCERT_CONTEXT found;
        int removed = 0;
        while ((found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                   cert, NULL)) != NULL) {
            if (!CertDeleteCertificateFromStore(found)) {
                status = Fail("cannot remove the certificate");
                break;
            }
            ++removed;
        }
        if (status == 0) {
            printf("trust_root: removed %d cop%s of %s\n", removed, removed == 1 ? "y" : "ies",
                   subject);
        }
    }
    CertCloseStore(store, 0);
    CertFreeCertificateContext(cert);
    return status;
}
