"""The time file of a run folder: the time spent in every invocation together, since when no
machine has answered, the try that has run longest and the estimate of the time left, with a
checksum (durable.signed); saved apart every few seconds, so that a save costs the same however
many slices are done.
"""

# The time file's format, which has not changed since the record's was 3.
TIME_FORMAT = 3


def time_fields(spent_ms, invocation=None, no_answer_since=None, longest=None, estimate=None):
    """The fields of the time file: SPENT_MS, INVOCATION as (milliseconds, share) or None,
    NO_ANSWER_SINCE in seconds since 1970 or None, LONGEST as (slice, machine, since when)
    or None, and ESTIMATE as (seconds left, when, pace) or None (a time file without the last
    two, as older drivers wrote, reads as None). INVOCATION is no longer read, but the driver
    of release 1.3.0 takes a time file without it for damaged, so it is still written."""
    fields = {"format": TIME_FORMAT, "spent_ms": spent_ms,
              "invocation": {"spent_ms": invocation[0], "share": invocation[1]}
              if invocation else None,
              "no_answer_since": no_answer_since}
    if longest is not None:
        fields["longest"] = {"slice": longest[0], "machine": longest[1], "since": longest[2]}
    if estimate is not None:
        fields["estimate"] = {"left": estimate[0], "at": estimate[1], "pace": estimate[2]}
    return fields


def read_fields(fields, state):
    """Reads FIELDS, a time file's (None where it could not be read), into STATE: the time
    spent, since when no machine has answered, the try that has run longest and the estimate;
    returns False where they are missing or damaged."""
    try:
        state.spent_ms = int(fields["spent_ms"])
        since = fields["no_answer_since"]
        state.no_answer_since = float(since) if since is not None else None
        longest = fields.get("longest")
        state.longest = (int(longest["slice"]), str(longest["machine"]),
                         float(longest["since"])) if longest else None
        estimate = fields.get("estimate")
        if estimate:
            state.pace = float(estimate["pace"]) if estimate["pace"] is not None else None
            state.estimate = (float(estimate["left"]), float(estimate["at"])) \
                if estimate["left"] is not None else None
    except (TypeError, KeyError, ValueError):
        return False
    return True
