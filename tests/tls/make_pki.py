#!/usr/bin/env python3
"""Makes the TLS tests' certificates with the openssl command, into a directory given to it:
a root and an intermediate below it, and the servers' leaves, each with its key (EC P-256, so
the whole set takes a fraction of a second):

  good            localhost, 127.0.0.1 and ::1, from the intermediate; good-chain.pem adds it
  expired         the same names, from the intermediate, valid only in 2020
  other-name      for other.invalid only, from the intermediate
  self-signed     localhost and 127.0.0.1, its own issuer
  untrusted       localhost and 127.0.0.1, from a root nobody trusts
  good (alone)    the good leaf without its intermediate: good.pem itself

Each server's file is <name>-chain.pem (what it sends) and <name>.key. The trusted root is
root.pem. Usable as a module (make(directory) returns the paths) or as a program."""
import os
import shlex
import subprocess
import sys

LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _write(directory, name, text):
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


def _key(directory, name, rsa=False):
    # The issuers' keys are RSA: wine 8's crypt32 refuses an ECDSA signature whose r or s is
    # shorter than 32 bytes (about one in 128), which would fail a chain now and then.
    algorithm = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if rsa else \
        ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    _run("genpkey", *algorithm, "-out", name + ".key", cwd=directory)


def _ca_extensions(directory, name, path_length=None):
    constraint = "critical,CA:TRUE" + ("" if path_length is None else ",pathlen:%d" % path_length)
    _write(directory, name + ".ext",
           "basicConstraints=%s\nkeyUsage=critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" % constraint)


def _leaf_extensions(directory, name, names):
    _write(directory, name + ".ext",
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
           "subjectAltName=%s\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" % names)


def _root(directory, name, common_name):
    _key(directory, name, rsa=True)
    _write(directory, name + ".ext",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier=hash\n")
    # req takes extensions from a config section: write one.
    _write(directory, name + ".cnf",
           "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" +
           open(os.path.join(directory, name + ".ext")).read())
    _run("req", "-new", "-x509", "-key", name + ".key", "-subj", "/CN=" + common_name,
         "-days", "3650", "-sha256", "-config", name + ".cnf", "-extensions", "v3",
         "-out", name + ".pem", cwd=directory)


def _signed(directory, name, common_name, issuer, extensions, dates=None, rsa=False):
    """A certificate for `name` from `issuer` (whose .pem and .key are in `directory`)."""
    _key(directory, name, rsa)
    _run("req", "-new", "-key", name + ".key", "-subj", "/CN=" + common_name,
         "-out", name + ".csr", cwd=directory)
    if dates is None:
        _run("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem",
             "-CAkey", issuer + ".key", "-CAcreateserial", "-days", "825", "-sha256",
             "-extfile", extensions, "-out", name + ".pem", cwd=directory)
        return
    # Dates of our choosing need the ca command, and its small database.
    database = os.path.join(directory, "ca-" + name)
    os.makedirs(database, exist_ok=True)
    _write(database, "index.txt", "")
    _write(database, "serial", "1000\n")
    _write(directory, "ca-" + name + ".cnf",
           "[ca]\ndefault_ca=here\n[here]\ndir=%s\ndatabase=$dir/index.txt\n"
           "serial=$dir/serial\nnew_certs_dir=$dir\ndefault_md=sha256\npolicy=any\n"
           "unique_subject=no\n[any]\ncommonName=supplied\n" % database)
    _run("ca", "-batch", "-notext", "-config", "ca-" + name + ".cnf", "-cert", issuer + ".pem",
         "-keyfile", issuer + ".key", "-in", name + ".csr", "-startdate", dates[0],
         "-enddate", dates[1], "-extfile", extensions, "-out", name + ".pem", cwd=directory)


def _concat(directory, target, *parts):
    with open(os.path.join(directory, target), "w") as out:
        for part in parts:
            with open(os.path.join(directory, part)) as f:
                out.write(f.read())


def trust(root, hook, env):
    """Makes the host trust `root`: `hook` (a command, run with the root's path) puts it where the
    host's system looks (a wine prefix's ROOT store); without one, SSL_CERT_FILE in `env` names it.
    Returns what untrust() needs: the root a hook trusted, or None."""
    env.pop("SSL_CERT_FILE", None)
    if hook:
        subprocess.run(shlex.split(hook) + [root], check=True)
        return root
    env["SSL_CERT_FILE"] = root
    return None


def untrust(trusted, hook):
    """Undoes trust() with `hook` (run with the root's path), when a hook trusted the root."""
    if trusted and hook:
        subprocess.run(shlex.split(hook) + [trusted])


def make(directory):
    """Makes every certificate in `directory`; returns {server name: (chain path, key path)}
    and the trusted root's path under "root"."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    _root(directory, "root", "bgfetch test root")
    _root(directory, "stranger", "bgfetch untrusted root")
    _ca_extensions(directory, "inter", path_length=0)
    _signed(directory, "inter", "bgfetch test intermediate", "root", "inter.ext", rsa=True)

    _leaf_extensions(directory, "local", LOCAL_NAMES)
    _leaf_extensions(directory, "other", "DNS:other.invalid")
    _leaf_extensions(directory, "local4", "DNS:localhost,IP:127.0.0.1")
    _signed(directory, "good", "localhost", "inter", "local.ext")
    _signed(directory, "expired", "localhost", "inter", "local.ext",
            dates=("20200101000000Z", "20201231000000Z"))
    _signed(directory, "other-name", "other.invalid", "inter", "other.ext")
    _signed(directory, "untrusted", "localhost", "stranger", "local4.ext")
    # Self-signed: a root-like certificate that names the server.
    _key(directory, "self-signed")
    _write(directory, "self-signed.cnf",
           "[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:FALSE\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _run("req", "-new", "-x509", "-key", "self-signed.key", "-subj", "/CN=localhost",
         "-days", "825", "-sha256", "-config", "self-signed.cnf", "-extensions", "v3",
         "-out", "self-signed.pem", cwd=directory)

    _concat(directory, "good-chain.pem", "good.pem", "inter.pem")
    _concat(directory, "expired-chain.pem", "expired.pem", "inter.pem")
    _concat(directory, "other-name-chain.pem", "other-name.pem", "inter.pem")
    _concat(directory, "untrusted-chain.pem", "untrusted.pem", "stranger.pem")
    _concat(directory, "self-signed-chain.pem", "self-signed.pem")
    _concat(directory, "missing-intermediate-chain.pem", "good.pem")

    def pair(chain, key):
        return (os.path.join(directory, chain + "-chain.pem"), os.path.join(directory, key + ".key"))

    servers = {
        "good": pair("good", "good"),
        "expired": pair("expired", "expired"),
        "other-name": pair("other-name", "other-name"),
        "self-signed": pair("self-signed", "self-signed"),
        "untrusted": pair("untrusted", "untrusted"),
        "missing-intermediate": pair("missing-intermediate", "good"),
    }
    servers["root"] = os.path.join(directory, "root.pem")
    return servers


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_pki.py <directory>")
    for name, value in make(sys.argv[1]).items():
        print(name, value if isinstance(value, str) else " ".join(value))
