# policy-results.xml as python's XML parser reads it: the suite's counts and
# one object per test case with its failure and output, as JSON.
import json, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suite = root.find('testsuite')
cases = []
for c in suite.findall('testcase'):
  f = c.find('failure')
  o = c.find('system-out')
  props = {p.get('name'): p.get('value') for p in c.findall('properties/property')}
  cases.append({'name': c.get('name'), 'classname': c.get('classname'),
    'failure': None if f is None else f.get('message'), 'failure_text': None if f is None else f.text,
    'out': None if o is None else o.text, 'props': props, 'skipped': c.find('skipped') is not None})
print(json.dumps({'root': root.tag, 'tests': suite.get('tests'), 'failures': suite.get('failures'),
  'root_failures': root.get('failures'),
  'props': {p.get('name'): p.get('value') for p in suite.findall('properties/property')},
  'cases': cases}))
