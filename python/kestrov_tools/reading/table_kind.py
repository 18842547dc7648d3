"""What kind of table a file holds, from its first bytes: Parquet, delimited text (and its delimiter), or a refusal."""
import gzip
import os
import zipfile

DELIMITERS = {",": "comma", "\t": "tab", ";": "semicolon"}
SUPPORTED = "kestrov reads delimited text (comma, tab or semicolon; optionally gzip-compressed) and Parquet"


def table_kind(path):
    """("parquet", None, None) or ("text", delimiter, compression) for the file at path; ValueError
    naming the file and why not."""
    name = os.path.basename(path)
    with open(path, "rb") as handle:
        head = handle.read(65536)
    if head.startswith(b"PAR1"):
        return "parquet", None, None
    if head.startswith(b"\xd0\xcf\x11\xe0"):
        raise ValueError("%s is an Excel 97-2003 workbook (.xls), which %s: save the sheet as CSV" % (name, _reads()))
    if head.startswith((b"PK\x03\x04", b"PK\x05\x06")):
        try:
            with zipfile.ZipFile(path) as archive:
                members = archive.namelist()
        except zipfile.BadZipFile:
            members = []
        if any(m.startswith("xl/") for m in members):
            raise ValueError("%s is an Excel workbook (.xlsx), which %s: save the sheet as CSV" % (name, _reads()))
        raise ValueError("%s is a zip archive; %s: unzip it first" % (name, SUPPORTED))
    compression = None
    if head.startswith(b"\x1f\x8b"):
        compression = "gzip"
        try:
            with gzip.open(path, "rb") as handle:
                head = handle.read(65536)
        except (OSError, EOFError) as error:
            raise ValueError("%s is a damaged gzip file: %s" % (name, error)) from None
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        raise ValueError("%s is UTF-16 text; kestrov reads text in UTF-8: save it as UTF-8" % name)
    if b"\x00" in head:
        raise ValueError("%s is not a text table (it holds binary data); %s" % (name, SUPPORTED))
    try:
        text = head.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        if error.start < len(head) - 4:  # not merely a character cut at the end of the sample
            raise ValueError("%s is not UTF-8 text (byte %d); %s" % (name, error.start, SUPPORTED)) from None
        text = head[:error.start].decode("utf-8-sig")
    return "text", _delimiter(text.splitlines()[0] if text.strip() else "", path), compression


def _reads():
    return "kestrov does not read (%s)" % SUPPORTED.split(" reads ", 1)[1]


def _delimiter(header, path):
    # The header names every column, so the delimiter it holds most is the file's; csv.Sniffer
    # guesses from all lines and is fooled by decimal commas in semicolon files.
    counts = {d: header.count(d) for d in DELIMITERS}
    best = max(counts, key=counts.get)
    if counts[best]:
        return best
    lower = path.lower()
    return "\t" if lower.endswith((".tsv", ".tab", ".tsv.gz", ".tab.gz")) else ","
