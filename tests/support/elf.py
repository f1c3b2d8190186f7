"""What a shared object of the package tells the dynamic linker: the symbols
it exports and its GNU build-id, read from the ELF file itself (64-bit,
little-endian), so that no binary tool need be installed.

    python tests/support/elf.py FILE.whl|FILE.so...   prints both for each shared object
"""

import struct
import sys
import zipfile

SHT_NOTE = 7
SHT_DYNSYM = 11
NT_GNU_BUILD_ID = 3
EXPORTED_BINDINGS = {1, 2, 10}  # global, weak, unique
EXPORTED_VISIBILITIES = {0, 3}  # default, protected


def _sections(image):
    if image[:4] != b"\x7fELF" or image[4] != 2 or image[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    shoff = struct.unpack_from("<Q", image, 0x28)[0]
    shentsize, shnum = struct.unpack_from("<HH", image, 0x3A)
    for i in range(shnum):
        _, kind, _, _, offset, size, link, _, _, entsize = struct.unpack_from(
            "<IIQQQQIIQQ", image, shoff + i * shentsize
        )
        yield kind, offset, size, link, entsize


def exported_symbols(image):
    """The names of the defined symbols in the dynamic symbol table that
    other objects can bind to."""
    sections = list(_sections(image))
    names = set()
    for kind, offset, size, link, entsize in sections:
        if kind != SHT_DYNSYM:
            continue
        strings = sections[link][1]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            name, info, other, shndx = struct.unpack_from("<IBBH", image, at)
            if shndx != 0 and info >> 4 in EXPORTED_BINDINGS and other & 3 in EXPORTED_VISIBILITIES:
                end = image.index(b"\0", strings + name)
                names.add(image[strings + name : end].decode())
    return names


def build_id(image):
    """The GNU build-id as hex, or None."""
    for kind, offset, size, _, _ in _sections(image):
        at = offset
        while kind == SHT_NOTE and at + 12 <= offset + size:
            namesz, descsz, note = struct.unpack_from("<III", image, at)
            name_at = at + 12
            desc_at = name_at + (namesz + 3) // 4 * 4
            if note == NT_GNU_BUILD_ID and image[name_at : name_at + namesz] == b"GNU\0":
                return image[desc_at : desc_at + descsz].hex()
            at = desc_at + (descsz + 3) // 4 * 4
    return None


def shared_objects(path):
    """(name, image) of the file, or of each shared object in a wheel."""
    if path.endswith(".whl"):
        with zipfile.ZipFile(path) as wheel:
            for name in wheel.namelist():
                if name.endswith(".so"):
                    yield name, wheel.read(name)
    else:
        with open(path, "rb") as f:
            yield path, f.read()


if __name__ == "__main__":
    for path in sys.argv[1:]:
        for name, image in shared_objects(path):
            print(name, "build-id", build_id(image), "exports", " ".join(sorted(exported_symbols(image))))
