# S21 against the flux bias of the scanned qubits.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits = VAR(['Q0', 'Q1'])
read_bias = VAR([-0.1, 0.1])
freq = VAR([-1000000.0, 1000000.0])
qubits_read = VAR(['Q0', 'Q1'])
qubits_scan = VAR(['Q0', 'Q1'])
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.S21vsflux_scan.calibrate')
analyze = builtin('razud_templates.S21vsflux_scan.analyze')
