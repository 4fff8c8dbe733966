"""How the driver's messages name slices, lists of numbers and lengths of time."""

# Numbers named in a message before the rest are only counted.
MOST_NAMED = 10


def slice_name(record, number):
    """Slice NUMBER of RECORD as messages name it: "slice 3 of 8 [220, 300]"."""
    a, b = record["slices"][number - 1]
    return f"slice {number} of {len(record['slices'])} [{a}, {b}]"


def listed(numbers):
    """NUMBERS in words: "2", "2 and 7", "2, 7 and 9", the ones after the first MOST_NAMED - 1
    counted: "1, 2, ... 9 and 5 more"."""
    words = [str(n) for n in numbers]
    if len(words) > MOST_NAMED:
        words = words[:MOST_NAMED - 1] + [f"{len(words) - MOST_NAMED + 1} more"]
    return words[0] if len(words) == 1 else f"{', '.join(words[:-1])} and {words[-1]}"


def duration(seconds):
    """SECONDS as a log line says them: 45s, 3m05s, 2h03m."""
    seconds = int(seconds)
    if seconds < 60:
        return f"{seconds}s"
    if seconds < 3600:
        return f"{seconds // 60}m{seconds % 60:02d}s"
    return f"{seconds // 3600}h{seconds // 60 % 60:02d}m"


def last_lines(text, count):
    """The last COUNT lines of TEXT, without its last line end."""
    return "\n".join(text.rstrip("\n").split("\n")[-count:])
