# S21: resonator transmission against the readout frequency.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits_use = VAR(['Q0', 'Q1'])
frequency_start = VAR(-40000000.0)
frequency_end = VAR(40000000.0)
sample_num = VAR(101)
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.S21_template.calibrate')
analyze = builtin('razud_templates.S21_template.analyze')
