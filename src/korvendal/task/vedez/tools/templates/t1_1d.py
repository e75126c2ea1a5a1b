# T1: population against the waiting time.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits = VAR(['Q0', 'Q1'])
delay = VAR([1e-09, 8e-05])
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.t1_1d.calibrate')
analyze = builtin('razud_templates.t1_1d.analyze')
