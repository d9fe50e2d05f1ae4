// The XML DOM: the document class and its node interfaces, as COM objects over libxml2.
//
// Create a document with CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
// IID_IXMLDOMDocument, ...). What this DOM does (every other operation answers E_NOTIMPL):
// - document: load (a file path; never a URL), loadXML, save (to a file path), createElement,
//   createTextNode, createComment, createProcessingInstruction, get_documentElement,
//   get_parseError, and the async, validateOnParse, resolveExternals and preserveWhiteSpace
//   properties;
// - every node: get_nodeName, get_nodeType, get_firstChild, get_lastChild, get_previousSibling,
//   get_nextSibling, get_text, put_text, appendChild, replaceChild, removeChild;
// - elements: get_tagName, getAttribute, setAttribute;
// - processing instructions: get_target, get_data; the parse error's properties.
//
// Parsing never reaches the network and never loads a DTD or an external entity; entity
// references are kept as nodes and never expanded (they add nothing to a node's text).
// validateOnParse and resolveExternals can only be false. Loading goes on synchronously whatever
// async says. Unless preserveWhiteSpace is set, a text node of white space alone is dropped at
// load when it stands beside other kinds of nodes (the layout between elements); the one text of
// an element is kept.
//
// The XML declaration is the processing instruction "xml", the first child of a document: a loaded
// file's declaration appears as that node, and save writes it as the declaration (in the encoding
// it names; UTF-8 without one). Saving writes the file atomically (a temporary file renamed over
// the old one). A document without an element is not saved (E_FAIL).
//
// Names and texts are checked when they go in, so that a saved document is always well-formed:
// names must be XML names without a namespace prefix (E_FAIL), texts may hold only XML characters
// (E_INVALIDARG), a comment cannot hold "--" or end with "-", nor the data of a processing
// instruction "?>" (E_INVALIDARG). A node appended to a node of another document is copied into
// that document; the copy is the node handed back.
#pragma once

#include "platform/com/wincom.h"

QK_GUID(CLSID_DOMDocument, 0x2933BF90, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMNode, 0x2933BF80, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMDocument, 0x2933BF81, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMNodeList, 0x2933BF82, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMNamedNodeMap, 0x2933BF83, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMCharacterData, 0x2933BF84, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMAttribute, 0x2933BF85, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMElement, 0x2933BF86, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMText, 0x2933BF87, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMComment, 0x2933BF88, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMProcessingInstruction, 0x2933BF89, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E,
        0x60);
QK_GUID(IID_IXMLDOMCDATASection, 0x2933BF8A, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMDocumentType, 0x2933BF8B, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMEntityReference, 0x2933BF8E, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
QK_GUID(IID_IXMLDOMParseError, 0x3EFAA426, 0x272F, 0x11D2, 0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82);

enum DOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
};

struct IXMLDOMDocument;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMAttribute;
struct IXMLDOMDocumentType;
struct IXMLDOMDocumentFragment;
struct IXMLDOMEntityReference;
struct IXMLDOMImplementation;
struct IXMLDOMParseError;

struct IXMLDOMNode : IDispatch {
  STDMETHOD(get_nodeName)(BSTR* name) PURE;
  STDMETHOD(get_nodeValue)(VARIANT* value) PURE;
  STDMETHOD(put_nodeValue)(VARIANT value) PURE;
  STDMETHOD(get_nodeType)(DOMNodeType* type) PURE;
  STDMETHOD(get_parentNode)(IXMLDOMNode** parent) PURE;
  STDMETHOD(get_childNodes)(IXMLDOMNodeList** childList) PURE;
  STDMETHOD(get_firstChild)(IXMLDOMNode** firstChild) PURE;
  STDMETHOD(get_lastChild)(IXMLDOMNode** lastChild) PURE;
  STDMETHOD(get_previousSibling)(IXMLDOMNode** previousSibling) PURE;
  STDMETHOD(get_nextSibling)(IXMLDOMNode** nextSibling) PURE;
  STDMETHOD(get_attributes)(IXMLDOMNamedNodeMap** attributeMap) PURE;
  STDMETHOD(insertBefore)(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) PURE;
  STDMETHOD(replaceChild)(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) PURE;
  STDMETHOD(removeChild)(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) PURE;
  STDMETHOD(appendChild)(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) PURE;
  STDMETHOD(hasChildNodes)(VARIANT_BOOL* hasChild) PURE;
  STDMETHOD(get_ownerDocument)(IXMLDOMDocument** XMLDOMDocument) PURE;
  STDMETHOD(cloneNode)(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) PURE;
  STDMETHOD(get_nodeTypeString)(BSTR* nodeType) PURE;
  STDMETHOD(get_text)(BSTR* text) PURE;
  STDMETHOD(put_text)(BSTR text) PURE;
  STDMETHOD(get_specified)(VARIANT_BOOL* isSpecified) PURE;
  STDMETHOD(get_definition)(IXMLDOMNode** definitionNode) PURE;
  STDMETHOD(get_nodeTypedValue)(VARIANT* typedValue) PURE;
  STDMETHOD(put_nodeTypedValue)(VARIANT typedValue) PURE;
  STDMETHOD(get_dataType)(VARIANT* dataTypeName) PURE;
  STDMETHOD(put_dataType)(BSTR dataTypeName) PURE;
  STDMETHOD(get_xml)(BSTR* xmlString) PURE;
  STDMETHOD(transformNode)(IXMLDOMNode* stylesheet, BSTR* xmlString) PURE;
  STDMETHOD(selectNodes)(BSTR queryString, IXMLDOMNodeList** resultList) PURE;
  STDMETHOD(selectSingleNode)(BSTR queryString, IXMLDOMNode** resultNode) PURE;
  STDMETHOD(get_parsed)(VARIANT_BOOL* isParsed) PURE;
  STDMETHOD(get_namespaceURI)(BSTR* namespaceURI) PURE;
  STDMETHOD(get_prefix)(BSTR* prefixString) PURE;
  STDMETHOD(get_baseName)(BSTR* nameString) PURE;
  STDMETHOD(transformNodeToObject)(IXMLDOMNode* stylesheet, VARIANT outputObject) PURE;
};

struct IXMLDOMNodeList : IDispatch {
  STDMETHOD(get_item)(LONG index, IXMLDOMNode** listItem) PURE;
  STDMETHOD(get_length)(LONG* listLength) PURE;
  STDMETHOD(nextNode)(IXMLDOMNode** nextItem) PURE;
  STDMETHOD(reset)() PURE;
  STDMETHOD(get__newEnum)(IUnknown** ppUnk) PURE;
};

struct IXMLDOMNamedNodeMap : IDispatch {
  STDMETHOD(getNamedItem)(BSTR name, IXMLDOMNode** namedItem) PURE;
  STDMETHOD(setNamedItem)(IXMLDOMNode* newItem, IXMLDOMNode** nameItem) PURE;
  STDMETHOD(removeNamedItem)(BSTR name, IXMLDOMNode** namedItem) PURE;
  STDMETHOD(get_item)(LONG index, IXMLDOMNode** listItem) PURE;
  STDMETHOD(get_length)(LONG* listLength) PURE;
  STDMETHOD(getQualifiedItem)(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** qualifiedItem) PURE;
  STDMETHOD(removeQualifiedItem)(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** qualifiedItem) PURE;
  STDMETHOD(nextNode)(IXMLDOMNode** nextItem) PURE;
  STDMETHOD(reset)() PURE;
  STDMETHOD(get__newEnum)(IUnknown** ppUnk) PURE;
};

struct IXMLDOMElement : IXMLDOMNode {
  STDMETHOD(get_tagName)(BSTR* tagName) PURE;
  STDMETHOD(getAttribute)(BSTR name, VARIANT* value) PURE;
  STDMETHOD(setAttribute)(BSTR name, VARIANT value) PURE;
  STDMETHOD(removeAttribute)(BSTR name) PURE;
  STDMETHOD(getAttributeNode)(BSTR name, IXMLDOMAttribute** attributeNode) PURE;
  STDMETHOD(setAttributeNode)(IXMLDOMAttribute* DOMAttribute, IXMLDOMAttribute** attributeNode) PURE;
  STDMETHOD(removeAttributeNode)(IXMLDOMAttribute* DOMAttribute, IXMLDOMAttribute** attributeNode) PURE;
  STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** resultList) PURE;
  STDMETHOD(normalize)() PURE;
};

struct IXMLDOMCharacterData : IXMLDOMNode {
  STDMETHOD(get_data)(BSTR* data) PURE;
  STDMETHOD(put_data)(BSTR data) PURE;
  STDMETHOD(get_length)(LONG* dataLength) PURE;
  STDMETHOD(substringData)(LONG offset, LONG count, BSTR* data) PURE;
  STDMETHOD(appendData)(BSTR data) PURE;
  STDMETHOD(insertData)(LONG offset, BSTR data) PURE;
  STDMETHOD(deleteData)(LONG offset, LONG count) PURE;
  STDMETHOD(replaceData)(LONG offset, LONG count, BSTR data) PURE;
};

struct IXMLDOMText : IXMLDOMCharacterData {
  STDMETHOD(splitText)(LONG offset, IXMLDOMText** rightHandTextNode) PURE;
};

struct IXMLDOMCDATASection : IXMLDOMText {};

struct IXMLDOMComment : IXMLDOMCharacterData {};

struct IXMLDOMProcessingInstruction : IXMLDOMNode {
  STDMETHOD(get_target)(BSTR* name) PURE;
  STDMETHOD(get_data)(BSTR* value) PURE;
  STDMETHOD(put_data)(BSTR value) PURE;
};

struct IXMLDOMParseError : IDispatch {
  STDMETHOD(get_errorCode)(LONG* errorCode) PURE;
  STDMETHOD(get_url)(BSTR* urlString) PURE;
  STDMETHOD(get_reason)(BSTR* reasonString) PURE;
  STDMETHOD(get_srcText)(BSTR* sourceString) PURE;
  STDMETHOD(get_line)(LONG* lineNumber) PURE;
  STDMETHOD(get_linepos)(LONG* linePosition) PURE;
  STDMETHOD(get_filepos)(LONG* filePosition) PURE;
};

struct IXMLDOMDocument : IXMLDOMNode {
  STDMETHOD(get_doctype)(IXMLDOMDocumentType** documentType) PURE;
  STDMETHOD(get_implementation)(IXMLDOMImplementation** impl) PURE;
  STDMETHOD(get_documentElement)(IXMLDOMElement** DOMElement) PURE;
  STDMETHOD(putref_documentElement)(IXMLDOMElement* DOMElement) PURE;
  STDMETHOD(createElement)(BSTR tagName, IXMLDOMElement** element) PURE;
  STDMETHOD(createDocumentFragment)(IXMLDOMDocumentFragment** docFrag) PURE;
  STDMETHOD(createTextNode)(BSTR data, IXMLDOMText** text) PURE;
  STDMETHOD(createComment)(BSTR data, IXMLDOMComment** comment) PURE;
  STDMETHOD(createCDATASection)(BSTR data, IXMLDOMCDATASection** cdata) PURE;
  STDMETHOD(createProcessingInstruction)(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) PURE;
  STDMETHOD(createAttribute)(BSTR name, IXMLDOMAttribute** attribute) PURE;
  STDMETHOD(createEntityReference)(BSTR name, IXMLDOMEntityReference** entityRef) PURE;
  STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** resultList) PURE;
  STDMETHOD(createNode)(VARIANT Type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) PURE;
  STDMETHOD(nodeFromID)(BSTR idString, IXMLDOMNode** node) PURE;
  STDMETHOD(load)(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) PURE;
  STDMETHOD(get_readyState)(LONG* value) PURE;
  STDMETHOD(get_parseError)(IXMLDOMParseError** errorObj) PURE;
  STDMETHOD(get_url)(BSTR* urlString) PURE;
  STDMETHOD(get_async)(VARIANT_BOOL* isAsync) PURE;
  STDMETHOD(put_async)(VARIANT_BOOL isAsync) PURE;
  STDMETHOD(abort)() PURE;
  STDMETHOD(loadXML)(BSTR bstrXML, VARIANT_BOOL* isSuccessful) PURE;
  STDMETHOD(save)(VARIANT destination) PURE;
  STDMETHOD(get_validateOnParse)(VARIANT_BOOL* isValidating) PURE;
  STDMETHOD(put_validateOnParse)(VARIANT_BOOL isValidating) PURE;
  STDMETHOD(get_resolveExternals)(VARIANT_BOOL* isResolving) PURE;
  STDMETHOD(put_resolveExternals)(VARIANT_BOOL isResolving) PURE;
  STDMETHOD(get_preserveWhiteSpace)(VARIANT_BOOL* isPreserving) PURE;
  STDMETHOD(put_preserveWhiteSpace)(VARIANT_BOOL isPreserving) PURE;
  STDMETHOD(put_onreadystatechange)(VARIANT readystatechangeSink) PURE;
  STDMETHOD(put_ondataavailable)(VARIANT ondataavailableSink) PURE;
  STDMETHOD(put_ontransformnode)(VARIANT ontransformnodeSink) PURE;
};
