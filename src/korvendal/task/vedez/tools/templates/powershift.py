# Readout power shift: S21 against the readout amplitude and frequency.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits = VAR(['Q0', 'Q1'])
power = VAR([0.001, 1.0])
freq = VAR([-40000000.0, 40000000.0])
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.powershift.calibrate')
analyze = builtin('razud_templates.powershift.analyze')
