# Ramsey: the qubit frequency from the phase a detuning accumulates.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
stage = VAR(1)
qubits = VAR(['Q0', 'Q1'])
delta = VAR(20000000.0)
delay = VAR(1e-05)
scale = VAR(15)
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.ramsey_template.calibrate')
analyze = builtin('razud_templates.ramsey_template.analyze')
