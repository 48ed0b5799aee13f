"""Writes the Windows SDK zip again from CPack's staged folder, the same for the same commit.

    python3 windows-sdk-zip.py ZIP STAGED TOP EPOCH

CMake 3.25's archive generator takes the entries in the order the file system lists them and
stores the build's own access, change and modification times. Here every file under STAGED/TOP
becomes one entry, sorted by name, with the time EPOCH (seconds, UTC), its permissions, and no
owner or extra times.
"""

import os
import sys
import time
import zipfile


def main(zip_path: str, staged: str, top: str, epoch: int) -> None:
    when = time.gmtime(max(epoch, 315532800))[:6]  # a zip holds no time before 1980
    names = []
    for folder, _, files in os.walk(os.path.join(staged, top)):
        names.extend(os.path.relpath(os.path.join(folder, f), staged) for f in files)
    with zipfile.ZipFile(zip_path + ".new", "w") as archive:
        for name in sorted(names):
            path = os.path.join(staged, name)
            entry = zipfile.ZipInfo(name.replace(os.sep, "/"), date_time=when)
            entry.create_system = 3  # Unix: the permissions below mean what they say
            entry.external_attr = (0o100755 if os.access(path, os.X_OK) else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                archive.writestr(entry, source.read(), compresslevel=9)
    os.replace(zip_path + ".new", zip_path)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))
