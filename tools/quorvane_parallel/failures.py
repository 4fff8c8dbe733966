"""The ways a run ends before its result: a message and an exit status."""


class Failure(Exception):
    """A run that cannot go on: its message and exit status (1 unless said)."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class UsageError(Failure):
    """A command line, a setting or a run folder that cannot be used: exit status 2."""

    def __init__(self, message):
        super().__init__(message, 2)
