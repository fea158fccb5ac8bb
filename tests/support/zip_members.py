# Members of an archive as python's zipfile reads them, as JSON.
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps({'bad': z.testzip(), 'members': [{'name': i.filename, 'method': i.compress_type,
  'mode': (i.external_attr >> 16) & 0o7777, 'date': list(i.date_time)} for i in z.infolist()]}))
