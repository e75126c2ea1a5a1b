# Pi-pulse amplitude optimisation.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits = VAR(['Q0', 'Q1'])
stage = VAR(1)
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.opt_pipulse.calibrate')
analyze = builtin('razud_templates.opt_pipulse.analyze')
