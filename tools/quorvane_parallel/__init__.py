"""quorvane-parallel: an amicable-pair search cut into slices and run by GNU parallel.

The parts, each with its own state:
    command_line  what the user asked for
    slices        the cost model that cuts an interval into slices
    run_folder    the record, the journal of finished slices, the time spent, the lock
    scratch       the invocation's temporary folder, and those of drivers that are gone
    machines      the machines to run on, watched in the background
    gnu_parallel  one GNU parallel over slices fed through its input, and its output read
    judging       what a try of a slice came to, and the slices still to hand out
    output        the pair lines in order, and the time report
    progress      the status line, --status and the estimate of the time left
    driver        the loop that ties them together, and the signals
    failures      the failures that end a run, with their exit status
"""
