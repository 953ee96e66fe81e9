{
  "subject": {{ toJson .Subject }},
  "sans": {{ toJson .SANs }},
{{- if .Token.sub }}
  "emailAddresses": {{ toJson (list .Token.sub) }},
{{- end }}
  "keyUsage": ["digitalSignature"],
  "extKeyUsage": ["serverAuth", "clientAuth"]
}
