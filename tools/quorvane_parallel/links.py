"""The watching of the links to other machines, all along the run: each machine's probes, whose
facts go to the run's rules (rules.Machines), which decide what they mean.

Every other machine is watched by a stream: a job that runs there for about a minute and writes
its number of cores at once (getconf _NPROCESSORS_ONLN, for a login without a number) and then a
line every HEARTBEAT_SECONDS. GNU parallel runs it and reaches the machine as it reaches it for
the slices, whatever form its login takes. The streams due at one moment share one GNU
parallel (side_jobs.MOST_MACHINES at most), each job steered to its machine (side_jobs); a login
that GNU parallel cannot read ends its GNU parallel, so after that each of those machines is
watched alone until it answers. A GNU parallel and an ssh login for each probe of each machine
cost some 2.6% of a core for each machine, the streams an ssh login a minute: about 0.13%
(bench/watching, docs/performance.md).

GNU parallel's --filter-hosts asks only as GNU parallel starts and as it reads the file of
machines again, blocking it while it asks (filter_hosts and changed_sshloginfile in
/usr/bin/parallel); so it is not used, and each machine goes into the file on its own once its
probe has answered and its copy has checked (copies.py).
"""

import time

from .rules import HEARTBEAT_SECONDS, PROBE_TIMEOUT
from .side_jobs import MOST_MACHINES, Job, end_all, end_jobs

# What a machine is asked first: its number of cores, which a login without a number needs.
PROBE_COMMAND = "getconf _NPROCESSORS_ONLN"
# A stream's lines, a minute in all; its machine's number is put in for {}. GNU parallel ends one
# that outlives its lines.
STREAM_LINES = 13
STREAM_COMMAND = (f": {{}}; {PROBE_COMMAND}; n=1; while [ $n -lt {STREAM_LINES} ]; "
                  f"do sleep {HEARTBEAT_SECONDS}; echo .; n=$((n + 1)); done")
STREAM_TIMEOUT = STREAM_LINES * HEARTBEAT_SECONDS + PROBE_TIMEOUT


class Watch:
    """The watching of a run's machines: their probes in the background, the copies of the
    program (COPIES, a copies.Copies, or None), and GNU parallel's file of them (FILE, a
    machine_file.MachineFile); every fact goes to MACHINES (rules.Machines), and what they
    decide to LOG(text)."""

    def __init__(self, machines, parallel, env, file, log, copies=None, locks=()):
        """MACHINES as above; the probes run GNU parallel, the program PARALLEL, with the
        environment ENV, holding the open files LOCKS."""
        self.machines = machines
        self.parallel = parallel
        self.env = env
        self.file = file
        self.log = log
        self.copies = copies
        self.locks = tuple(locks)
        self.rounds = []
        self.probes = {}  # the (round, sequence number) of each Attempt under way
        self.closed = False
        self.write_file(time.monotonic())

    def tick(self, now):
        """Takes in what the probes and copies said, has the rules judge the machines, starts the
        probes and copies that are due, and rewrites the file where the usable machines
        changed; never waits. NOW is monotonic seconds."""
        if self.closed:
            return
        self.machines.new_tick()
        for round_ in list(self.rounds):
            for event in round_.events():
                self.take_event(round_, event, now)
            if round_.over(now):
                round_.close()
                self.rounds.remove(round_)
                for machine in round_.order:
                    attempt = round_.attempts[machine]
                    self.machines.probe_gone(machine, attempt, round_.parallel_words())
                    self.probes.pop(attempt, None)
        shared, solo = self.machines.probes_due(now)
        given_up = [self.probes.pop(attempt) for _, attempt in self.machines.ended_probes()
                    if attempt in self.probes]
        if given_up:
            end_jobs(given_up)
        for k in range(0, len(shared), MOST_MACHINES):
            self.start_round(shared[k:k + MOST_MACHINES], now)
        for machine in solo:
            self.start_round([machine], now)
        if self.copies is not None:
            self.copies.tick(now)
        self.write_file(now)

    def take_event(self, round_, event, now):
        """Takes in EVENT of the GNU parallel ROUND_ at NOW."""
        if event[0] == "message":
            round_.note(event[1])
            return
        machine = event[1]
        attempt = round_.attempts.get(machine)
        if attempt is None or machine.aside is not None:
            return  # a machine no longer watched
        if event[0] == "line":
            self.machines.probe_line(machine, attempt, event[2], now)
        elif event[0] == "words":
            self.machines.probe_words(machine, attempt, event[2])
        else:
            self.machines.probe_ended(machine, attempt, event[2], event[3])

    def start_round(self, machines, now):
        """Starts the probes of MACHINES, in one GNU parallel."""
        try:
            round_ = Job(self.parallel, machines, STREAM_COMMAND, STREAM_TIMEOUT, [], self.env,
                         self.locks, now)
        except OSError as error:
            self.machines.probe_could_not_start(
                machines, f"GNU parallel could not be started: {error.strerror}", now)
            return
        self.rounds.append(round_)
        round_.attempts = {}
        for seq, machine in enumerate(machines, 1):
            attempt = self.machines.probe_started(machine, now, len(machines) > 1)
            round_.attempts[machine] = attempt
            self.probes[attempt] = (round_, seq)

    def write_file(self, now):
        """Writes the file of machines where the usable machines have changed, and says what
        the rules found to say."""
        chosen = self.machines.file_machines(now, time.time())
        if chosen is not None:
            self.file.write(chosen, now)
        for action in self.machines.take():
            self.log(action.text)

    def pause(self, seconds):
        """Leaves SECONDS during which the driver was stopped out of every time the watching
        keeps."""
        self.machines.pause(seconds)
        if self.copies is not None:
            self.copies.pause(seconds)

    def close(self):
        """Ends the probes and the copies under way, and removes the working folder on every
        machine that answers and was sent a copy; once is enough."""
        if self.closed:
            return
        self.closed = True
        end_all(self.rounds)
        self.rounds = []
        for machine in self.machines.machines:
            machine.attempt = None
        if self.copies is not None:
            self.copies.close()
