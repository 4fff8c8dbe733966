"""quorvane-parallel: an amicable-pair search cut into slices and run by GNU parallel.

The modules in layers, each importing only from its own layer and those below (docs/layout.md):
    constants, failures, messages, processes, standard_streams, durable
                  what every layer shares
    amicable, command_line, slices, opinions, logins, frames, journal, run_record, time_file
                  what a run is made of: the pairs and their check, the command line, the cut,
                  second opinions, logins, a try's frame, the run folder's files
    rules         the run's rules: every decision, events in and actions out
    watcher, gnu_parallel, scratch, output, run_folder, parallels, side_jobs, machine_file, here,
    slurm, progress, copies, links
                  what carries them out: GNU parallel, the machines, the run folder, the output
    loop          one invocation's run: what is seen turned into events, actions carried out
    driver        what an invocation needs, the one way a run stops, and the signals
"""
